// Plugs the session header into the frame above the active tab.

import { registerFrameSlot } from "../tabs/content_registry";
import { SessionHeaderSlot } from "./session_header";

registerFrameSlot("sessionHeader", SessionHeaderSlot);
