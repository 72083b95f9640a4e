// The databases page of the settings screen: the saved database connections with test, edit
// and remove, and the editor for a new one. The settings screen gives it its error line and
// busy text; the list reloads whenever the shell reports changed connections.
import { useCallback, useEffect, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { DatabaseAPI, errorText, type SavedDatabaseConnection } from "../services/backend";
import type { DatabaseView } from "../gen/models";
import { useConnections } from "../stores/connections_store";
import { confirmDialog } from "../stores/dialog_store";
import { announceConnectionsChanged, DatabaseEditor } from "./database_editor";
import { CheckIcon } from "../ui/icons";
import { Spinner } from "../ui/Spinner";
import "../ui/feedback.css";
import "./database_page.css";

export interface DatabasePageProps {
  // The settings screen's error line: an empty text clears it.
  setError(text: string): void;
  // The settings screen's busy text ("" when idle); set while a test runs.
  setBusy(text: string): void;
}

interface RowTest {
  id: string;
  state: "busy" | "ok" | "failed";
  ms: string;
}

const viewToRecord = ({ hasPassword: _unused, ...record }: DatabaseView): SavedDatabaseConnection => record;

export function DatabasePage({ setError, setBusy }: DatabasePageProps) {
  const t = useTranslate();
  const version = useConnections((s) => s.version);
  const [list, setList] = useState<DatabaseView[]>([]);
  const [editing, setEditing] = useState<DatabaseView | "new" | null>(null);

  const load = useCallback(() => {
    DatabaseAPI.List().then(setList, () => setList([]));
  }, []);
  useEffect(load, [load, version]);

  // The row tested shows it is working and then how the test ended; a failure's text goes to
  // the screen's error line.
  const [tested, setTested] = useState<RowTest | null>(null);
  const test = async (v: DatabaseView) => {
    setBusy(t("settings.databases.testing"));
    setError("");
    setTested({ id: v.id, state: "busy", ms: "" });
    try {
      const r = await DatabaseAPI.Test(viewToRecord(v), "");
      if (!r.ok) setError(r.message);
      setTested({ id: v.id, state: r.ok ? "ok" : "failed", ms: /(\d+)\s*ms/.exec(r.message)?.[1] ?? "" });
    } catch (err) {
      setError(errorText(err));
      setTested({ id: v.id, state: "failed", ms: "" });
    } finally {
      setBusy("");
    }
  };

  const remove = async (v: DatabaseView) => {
    if (!(await confirmDialog(translate("settings.databases.removeConfirm", { name: v.name })))) return;
    try {
      await DatabaseAPI.Delete(v.id);
      announceConnectionsChanged();
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="db-page">
      <div className="db-page-head">
        <button className="btn primary" onClick={() => setEditing("new")}>
          {t("settings.databases.add")}
        </button>
      </div>
      {list.length === 0 && <p className="db-page-empty">{t("settings.databases.empty")}</p>}
      <ul className="db-page-list">
        {list.map((v) => (
          <li key={v.id} className="db-page-row" data-db-connection={v.id} onClick={() => setEditing(v)}>
            <span className="db-page-name">{v.name}</span>
            <span className="db-page-kind">{v.kind}</span>
            <span className="db-page-host">{v.host || v.database}</span>
            <span className={`badge${v.hasPassword ? " ok" : ""}`}>{t("settings.databases.password")}</span>
            <span className="db-page-actions" onClick={(e) => e.stopPropagation()}>
              {tested?.id === v.id && tested.state === "ok" && (
                <span className="done-text" data-db-test="ok">
                  <CheckIcon /> {tested.ms === "" ? t("settings.databases.testOk") : t("settings.databases.testOkMs", { ms: tested.ms })}
                </span>
              )}
              {tested?.id === v.id && tested.state === "failed" && (
                <span className="error-sentence" data-db-test="failed">
                  {t("settings.databases.testFailed")}
                </span>
              )}
              <button className="btn small" data-action="test" disabled={tested?.state === "busy"} onClick={() => void test(v)}>
                {tested?.id === v.id && tested.state === "busy" && <Spinner />}
                {t(tested?.id === v.id && tested.state === "busy" ? "settings.databases.testing" : "settings.databases.test")}
              </button>
              <button className="btn small" onClick={() => setEditing(v)}>
                {t("settings.databases.edit")}
              </button>
              <button className="btn small danger" onClick={() => void remove(v)}>
                {t("settings.databases.remove")}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {editing !== null && (
        <DatabaseEditor
          editing={editing === "new" ? null : viewToRecord(editing)}
          onCancel={() => setEditing(null)}
          onSaved={() => setEditing(null)}
        />
      )}
    </div>
  );
}
