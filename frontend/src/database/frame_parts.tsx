// Plugs the database workbench into the frame: one per database tab, kept mounted while
// hidden so each keeps its session and state; and the databases page of the settings screen.
import { registerTabContent } from "../tabs/content_registry";
import { registerSettingsPage, type SettingsPageProps } from "../settings/pages";
import { DatabasePage } from "../settings/database_page";
import { Workbench } from "./workbench";

registerTabContent("database", Workbench, { keepMounted: true });

// The databases page of the settings screen, with the screen's error line and busy text.
function DatabaseSettings({ setError, setBusy }: SettingsPageProps) {
  return <DatabasePage setError={setError} setBusy={setBusy} />;
}
registerSettingsPage("databases", DatabaseSettings);
