// One database workbench per database tab: the toolbar in the session header's slot, then
// the catalogue tree with the SQL editor, or the Redis browser. It lives as long as its tab
// (hidden tabs keep their state) and closes its database session when it goes.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { useTranslate } from "../i18n/use_translate";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { subscribe } from "../runtime/events";
import { DBViewSetSQL } from "../events/names";
import { DatabaseAPI } from "../services/backend";
import { tabStore } from "../stores/tab_store";
import type { TabContentProps } from "../tabs/content_registry";
import { DatabaseIcon, RefreshIcon } from "../ui/icons";
import { DatabaseEditor } from "../settings/database_editor";
import { CatalogueTree } from "./catalogue_tree";
import { RedisBrowser, RedisNumbers } from "./redis_browser";
import { SqlEditor } from "./sql_editor";
import { createWorkbench, type Workbench as Bench } from "./workbench_store";
import "./database.css";

export function Workbench({ tab, active }: TabContentProps) {
  const [bench] = useState(() => createWorkbench(DatabaseAPI, (id) => tabStore.getState().setTabDbSession(tab.sessionId, id)));
  const sessionId = useStore(bench.store, (s) => s.sessionId);
  const kind = useStore(bench.store, (s) => s.kind);

  useEffect(() => {
    void bench.loadConnections();
    return () => bench.dispose();
  }, [bench]);

  useEffect(() => {
    if (sessionId === "") return;
    return subscribe(DBViewSetSQL(sessionId), (data) => {
      const push = (data ?? {}) as { sql?: unknown; run?: unknown };
      if (typeof push.sql === "string") bench.pushSql(push.sql, push.run === true);
    });
  }, [bench, sessionId]);

  return (
    <div className="workbench" data-db-session={sessionId}>
      {active && <ToolbarPortal bench={bench} />}
      {sessionId === "" ? (
        <EmptyHint />
      ) : (
        <div className="workbench-body">
          <Sidebar bench={bench} redis={kind === "redis"} />
          <div className="workbench-main">{kind === "redis" ? <RedisBrowser bench={bench} /> : <SqlEditor bench={bench} />}</div>
        </div>
      )}
    </div>
  );
}

function EmptyHint() {
  const t = useTranslate();
  return (
    <div className="workbench-empty">
      <div className="workbench-empty-icon">
        <DatabaseIcon />
      </div>
      <p>{t("db.emptyHint")}</p>
    </div>
  );
}

// The session header draws the slot after the tab becomes active; the toolbar waits for it.
function ToolbarPortal({ bench }: { bench: Bench }) {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useEffect(() => {
    const find = () => document.getElementById("db-header-slot");
    const found = find();
    if (found) return setSlot(found);
    const observer = new MutationObserver(() => {
      const el = find();
      if (el) {
        setSlot(el);
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);
  return slot ? createPortal(<Toolbar bench={bench} />, slot) : null;
}

function Toolbar({ bench }: { bench: Bench }) {
  const t = useTranslate();
  const connections = useStore(bench.store, (s) => s.connections);
  const connectionId = useStore(bench.store, (s) => s.connectionId);
  const connecting = useStore(bench.store, (s) => s.connecting);
  const error = useStore(bench.store, (s) => s.error);
  const [adding, setAdding] = useState(false);
  const known = connections.some((c) => c.id === connectionId);
  return (
    <div className="db-toolbar">
      <select className="input db-select" aria-label={t("db.chooseConnection")} disabled={connecting} value={known ? connectionId : ""} onChange={(e) => void bench.choose(e.target.value)}>
        <option value="">{t(connecting ? "db.connecting" : "db.chooseConnection")}</option>
        {connections.map((c) => (
          <option key={c.id} value={c.id}>
            {c.name} ({c.kind})
          </option>
        ))}
      </select>
      {known && (
        <button className="btn small" disabled={connecting} onClick={() => void bench.choose(connectionId)}>
          {t("db.reconnect")}
        </button>
      )}
      <button className="btn small" onClick={() => setAdding(true)}>
        {t("settings.databases.add")}
      </button>
      {connecting && (
        <span className="busy-text" data-db-connecting>
          <Spinner />
          {t("db.connecting")}
        </span>
      )}
      {error !== "" && (
        <div className="db-error-box" role="alert">
          <ErrorText className="db-error" text={error} />
        </div>
      )}
      {adding && (
        <DatabaseEditor
          editing={null}
          onCancel={() => setAdding(false)}
          onSaved={() => {
            setAdding(false);
            void bench.loadConnections();
          }}
        />
      )}
    </div>
  );
}

function Sidebar({ bench, redis }: { bench: Bench; redis: boolean }) {
  const t = useTranslate();
  return (
    <aside className="workbench-side">
      <div className="workbench-side-head">
        <span>{t(redis ? "db.redisDBs" : "db.objects")}</span>
        {!redis && (
          <button className="icon-btn" title={t("db.refresh")} aria-label={t("db.refresh")} onClick={() => void bench.refreshTree()}>
            <RefreshIcon />
          </button>
        )}
      </div>
      <div className="workbench-side-list">{redis ? <RedisNumbers bench={bench} /> : <CatalogueTree bench={bench} />}</div>
    </aside>
  );
}
