// The editor of one saved database connection, in a modal that only its buttons close; used
// by the databases page and by the workbench's add button.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { DatabaseAPI, SftpAPI, errorText, type SavedDatabaseConnection } from "../services/backend";
import { connectionsStore } from "../stores/connections_store";
import { ModalFrame } from "../ui/ModalFrame";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { CheckIcon } from "../ui/icons";
import { databaseKinds, initialFields, portPlaceholders, recordOf, sslModes, tlsChoices, type DatabaseFields, type DatabaseKind } from "./database_form_model";

export interface DatabaseEditorProps {
  // The record edited, or null for a new one.
  editing: SavedDatabaseConnection | null;
  onSaved(): void;
  onCancel(): void;
}

// Tells the shell the saved connections changed, so every screen showing them reloads.
export function announceConnectionsChanged(): void {
  void connectionsStore.getState().reload().catch(() => undefined);
}

export function DatabaseEditor({ editing, onSaved, onCancel }: DatabaseEditorProps) {
  const t = useTranslate();
  const [f, setF] = useState<DatabaseFields>(() => initialFields(editing));
  const [working, setWorking] = useState<"" | "save" | "test">("");
  const [error, setError] = useState("");
  const [testedOk, setTestedOk] = useState<string | null>(null);
  const busy = working !== "";
  const set = <K extends keyof DatabaseFields>(key: K, value: DatabaseFields[K]) => setF((old) => ({ ...old, [key]: value }));

  const save = async () => {
    setWorking("save");
    setError("");
    setTestedOk(null);
    try {
      await DatabaseAPI.Save(recordOf(f, editing), f.password);
      announceConnectionsChanged();
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking("");
    }
  };

  // The fields as typed, the password field included (empty: the stored one).
  const test = async () => {
    setWorking("test");
    setError("");
    setTestedOk(null);
    try {
      const r = await DatabaseAPI.Test(recordOf(f, editing), f.password);
      if (r.ok) setTestedOk(/(\d+)\s*ms/.exec(r.message)?.[1] ?? "");
      else setError(r.message);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setWorking("");
    }
  };

  const field = (key: "host" | "port" | "user" | "database" | "redisUser" | "initialDB", label: string, placeholder?: string) => (
    <label>
      <span>{t(label)}</span>
      <input className="input" name={key} placeholder={placeholder} value={f[key]} onChange={(e) => set(key, e.target.value)} />
    </label>
  );
  const password = (
    <label>
      <span>{t("settings.databases.password")}</span>
      <input className="input" name="password" type="password" autoComplete="new-password" placeholder={editing ? "••••••••" : undefined} value={f.password} onChange={(e) => set("password", e.target.value)} />
    </label>
  );

  return (
    <ModalFrame strict onClose={onCancel} labelledBy="db-editor-title" className="db-editor-modal">
      <form
        className="conn-form db-editor"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3 id="db-editor-title" className="conn-form-title">
          {t(editing ? "settings.databases.editTitle" : "settings.databases.addTitle")}
        </h3>
        <div className="conn-form-grid">
          <label>
            <span>{t("settings.databases.name")}</span>
            <input className="input" name="name" autoFocus value={f.name} onChange={(e) => set("name", e.target.value)} />
          </label>
          <label>
            <span>{t("settings.databases.kind")}</span>
            <select className="input" name="kind" value={f.kind} onChange={(e) => set("kind", e.target.value as DatabaseKind)}>
              {databaseKinds.map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          {f.kind === "sqlite" && (
            <>
              <label className="wide">
                <span>{t("settings.databases.filePath")}</span>
                <span className="db-editor-file">
                  <input className="input" name="database" placeholder="/path/to/db.sqlite" value={f.database} onChange={(e) => set("database", e.target.value)} />
                  <button
                    type="button"
                    className="btn"
                    onClick={() =>
                      void SftpAPI.PickOpenFile("").then(
                        (path) => path !== "" && set("database", path),
                        () => undefined,
                      )
                    }
                  >
                    {t("settings.databases.browse")}
                  </button>
                </span>
              </label>
              <label className="conn-form-check">
                <input type="checkbox" name="readOnly" checked={f.readOnly} onChange={(e) => set("readOnly", e.target.checked)} />
                <span>{t("settings.databases.readOnly")}</span>
              </label>
              {password}
            </>
          )}
          {f.kind === "redis" && (
            <>
              {field("host", "settings.databases.host", "127.0.0.1")}
              {field("port", "settings.databases.port", "6379")}
              {password}
              {field("redisUser", "settings.databases.username")}
              {field("initialDB", "settings.databases.initialDB")}
              <label className="conn-form-check">
                <input type="checkbox" name="useTLS" checked={f.useTLS} onChange={(e) => set("useTLS", e.target.checked)} />
                <span>{t("settings.databases.useTLS")}</span>
              </label>
            </>
          )}
          {f.kind !== "sqlite" && f.kind !== "redis" && (
            <>
              {field("host", "settings.databases.host")}
              {field("port", "settings.databases.port", portPlaceholders[f.kind])}
              {field("user", "settings.databases.user")}
              {password}
              {field("database", "settings.databases.database")}
              {f.kind === "postgres" ? (
                <label>
                  <span>{t("settings.databases.sslmode")}</span>
                  <select className="input" name="sslmode" value={f.sslmode} onChange={(e) => set("sslmode", e.target.value)}>
                    {sslModes.map((m) => (
                      <option key={m}>{m}</option>
                    ))}
                  </select>
                </label>
              ) : (
                <label>
                  <span>{t("settings.databases.tls")}</span>
                  <select
                    className="input"
                    name="tls"
                    value={f.kind === "mysql" ? f.mysqlTls : f.clickhouseTls}
                    onChange={(e) => set(f.kind === "mysql" ? "mysqlTls" : "clickhouseTls", e.target.value as DatabaseFields["mysqlTls"])}
                  >
                    {tlsChoices.map((m) => (
                      <option key={m}>{m}</option>
                    ))}
                  </select>
                </label>
              )}
            </>
          )}
        </div>
        {error !== "" && <ErrorText className="conn-form-error" text={error} />}
        {testedOk !== null && (
          <p className="conn-form-ok done-text" data-db-test="ok">
            <CheckIcon /> {testedOk === "" ? t("settings.databases.testOk") : t("settings.databases.testOkMs", { ms: testedOk })}
          </p>
        )}
        <div className="conn-form-buttons">
          <button type="button" className="btn" disabled={busy} onClick={onCancel}>
            {t("settings.databases.cancel")}
          </button>
          <button type="button" className="btn" data-action="test" disabled={busy} onClick={() => void test()}>
            {working === "test" && <Spinner />}
            {t(working === "test" ? "settings.databases.testing" : "settings.databases.test")}
          </button>
          <button type="submit" className="btn primary" disabled={busy}>
            {working === "save" && <Spinner />}
            {t("settings.databases.save")}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}
