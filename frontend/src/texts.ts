// Every area's text tables, added to the frame's in a fixed order. Imported first by the page's
// entry (and by the test setup), so each screen finds its texts from the first draw.
import { addTexts } from "./i18n/tables";
import { terminalTextsEn, terminalTextsZh } from "./terminal/texts";
import { settingsTextsEn, settingsTextsZh } from "./settings/texts";

addTexts(terminalTextsZh, terminalTextsEn);
addTexts(settingsTextsZh, settingsTextsEn);
