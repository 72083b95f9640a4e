// Plugs the browser tab into the frame.
import { registerTabContent } from "../tabs/content_registry";
import { BrowserTab } from "./BrowserTab";

registerTabContent("browser", BrowserTab);
