// Plugs the settings screen into the frame as the content of the settings tab, with its own
// pages; the databases page registers itself from its area.
import { registerTabContent } from "../tabs/content_registry";
import { registerSettingsPage } from "./pages";
import { SettingsScreen } from "./SettingsScreen";
import { AppearancePage } from "./AppearancePage";
import { ConnectionsPage } from "./ConnectionsPage";
import { SshPage } from "./SshPage";
import { ContainersPage } from "./ContainersPage";
import { BrowserPage } from "./BrowserPage";
import { AiPage } from "./AiPage";
import { PluginsPage } from "./PluginsPage";
import { updateStore } from "../stores/update_store";

registerTabContent("settings", SettingsScreen);
registerSettingsPage("appearance", AppearancePage);
registerSettingsPage("connections", ConnectionsPage);
registerSettingsPage("ssh", SshPage);
registerSettingsPage("containers", ContainersPage);
registerSettingsPage("browser", BrowserPage);
registerSettingsPage("ai", AiPage);
registerSettingsPage("plugins", PluginsPage);

// The update store follows its events for the whole page life, from the start.
void updateStore.getState().start();
