// Plugs the database workbench into the frame: one per database tab, kept mounted while
// hidden so each keeps its session and state.
import { registerTabContent } from "../tabs/content_registry";
import { Workbench } from "./workbench";

registerTabContent("database", Workbench, { keepMounted: true });
