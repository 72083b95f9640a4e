// Every area's text tables, added to the frame's in a fixed order. Imported first by the page's
// entry (and by the test setup), so each screen finds its texts from the first draw.
import { addTexts } from "./i18n/tables";
import { terminalTextsEn, terminalTextsZh } from "./terminal/texts";
import { hostTextsEn, hostTextsZh } from "./host/texts";
import { sftpTextsEn, sftpTextsZh } from "./sftp/texts";
import { dockTextsEn, dockTextsZh } from "./dock/texts";
import { containerTextsEn, containerTextsZh } from "./containers/texts";
import { databaseTextsEn, databaseTextsZh } from "./database/texts";
import { settingsTextsEn, settingsTextsZh } from "./settings/texts";
import { databaseSettingsTextsEn, databaseSettingsTextsZh } from "./settings/database_texts";
import { aiSettingsTextsEn, aiSettingsTextsZh } from "./settings/ai_texts";
import { assistantTextsEn, assistantTextsZh } from "./assistant/texts";
import { feedbackTextsEn, feedbackTextsZh } from "./ui/feedback_texts";

addTexts(terminalTextsZh, terminalTextsEn);
addTexts(hostTextsZh, hostTextsEn);
addTexts(sftpTextsZh, sftpTextsEn);
addTexts(dockTextsZh, dockTextsEn);
addTexts(containerTextsZh, containerTextsEn);
addTexts(databaseTextsZh, databaseTextsEn);
addTexts(settingsTextsZh, settingsTextsEn);
addTexts(databaseSettingsTextsZh, databaseSettingsTextsEn);
addTexts(aiSettingsTextsZh, aiSettingsTextsEn);
addTexts(assistantTextsZh, assistantTextsEn);
addTexts(feedbackTextsZh, feedbackTextsEn);
