// Plugs the database workbench into the frame: one per database tab, kept mounted while
// hidden so each keeps its session and state.
import { useState } from "react";
import { registerTabContent } from "../tabs/content_registry";
import { useTranslate } from "../i18n/use_translate";
import { DatabasePage } from "../settings/database_page";
import { Workbench } from "./workbench";

registerTabContent("database", Workbench, { keepMounted: true });

// --- settings tab until the settings screen registers its own (it loads later and wins):
// the databases page with the screen's heading, error line and busy text.
function DatabaseSettings() {
  const t = useTranslate();
  const [error, setError] = useState("");
  const [busy, setBusy] = useState("");
  return (
    <div className="settings-databases">
      <h2>{t("settings.databases")}</h2>
      {error !== "" && (
        <p className="conn-form-error" role="alert">
          {error}
        </p>
      )}
      {busy !== "" && <p className="settings-busy">{busy}</p>}
      <DatabasePage setError={setError} setBusy={setBusy} />
    </div>
  );
}
registerTabContent("settings", DatabaseSettings, { keepMounted: false });
// --- end of the settings tab stand-in
