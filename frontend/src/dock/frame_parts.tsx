// Plugs the bottom dock into the frame under the tab contents, tells the frame whether it
// has content, and lends the tab controller the split and close-everything operations.

import { registerDockHasContent, registerFrameSlot } from "../tabs/content_registry";
import { registerSessionParts } from "../tabs/controller";
import { Dock, useDockTabs } from "./Dock";
import { closeSessionParts, openSplit } from "./session_parts";

registerFrameSlot("dock", Dock);
registerDockHasContent(() => useDockTabs().length > 0);
registerSessionParts({ closeSessionParts, openSplit });
