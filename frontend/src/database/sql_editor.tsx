// The main area of an SQL session: the editor tabs, the bar with run and history, the editor
// with its drag handle, then the error, the result or the selected table's structure.
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { sql as sqlLanguage } from "@codemirror/lang-sql";
import { useTranslate } from "../i18n/use_translate";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { CodeEditor } from "../ui/code_editor";
import { CloseIcon, PlusIcon } from "../ui/icons";
import type { DBTableStructure } from "../gen/models";
import { historyLabel, readHistory } from "./history";
import { ResultGrid } from "./result_grid";
import { primaryColumns, tabTitle, type SqlTab } from "./sql_tabs";
import type { Workbench } from "./workbench_store";

const editorMin = 60;

export function SqlEditor({ bench }: { bench: Workbench }) {
  const t = useTranslate();
  const tabs = useStore(bench.store, (s) => s.tabs);
  const activeId = useStore(bench.store, (s) => s.activeTabId);
  const kind = useStore(bench.store, (s) => s.kind);
  const structure = useStore(bench.store, (s) => s.structure);
  const tab = tabs.find((x) => x.id === activeId) ?? tabs[0];
  const [height, setHeight] = useState(160);
  const language = useMemo(() => sqlLanguage(), []);
  const keys = useMemo(
    () => [
      { key: "Ctrl-Enter", run: () => (void bench.runTab(bench.store.getState().activeTabId), true) },
      { key: "Cmd-Enter", run: () => (void bench.runTab(bench.store.getState().activeTabId), true) },
    ],
    [bench],
  );

  return (
    <div className="sql-editor">
      <div className="sql-tabs" role="tablist">
        {tabs.map((x, i) => (
          <div key={x.id} role="tab" aria-selected={x.id === tab.id} className={`sql-tab${x.id === tab.id ? " active" : ""}`} title={x.sql} onClick={() => bench.setActiveTab(x.id)}>
            {x.running && (
              <span className="sql-running" title={t("db.running")}>
                <Spinner size={10} />
              </span>
            )}
            <span className="sql-tab-title">{tabTitle(x, i)}</span>
            <button
              className="sql-tab-close"
              title={t("tab.close")}
              aria-label={t("tab.close")}
              onClick={(e) => {
                e.stopPropagation();
                bench.closeTab(x.id);
              }}
            >
              <CloseIcon size={10} />
            </button>
          </div>
        ))}
        <button className="icon-btn sql-tab-new" title={t("db.newTab")} aria-label={t("db.newTab")} onClick={() => bench.addTab()}>
          <PlusIcon />
        </button>
      </div>
      <div className="sql-bar">
        <button className="btn primary" disabled={tab.running} onClick={() => void bench.runTab(tab.id)}>
          {tab.running && <Spinner />}
          {t("db.run")}
        </button>
        {tab.running && (
          <button className="btn" data-db-stop onClick={() => bench.stopTab(tab.id)}>
            {t("db.stop")}
          </button>
        )}
        <HistoryButton disabled={tab.running} onPick={(text) => bench.setSql(tab.id, text)} />
        <span className="sql-kind">{kind.toUpperCase()}</span>
      </div>
      <div className="sql-text" style={{ height }}>
        <CodeEditor key={tab.id} value={tab.sql} onChange={(v) => bench.setSql(tab.id, v)} language={language} keys={keys} label="SQL" />
      </div>
      <DragHandle height={height} onHeight={setHeight} />
      <TabOutput bench={bench} tab={tab} structure={structure} />
    </div>
  );
}

function DragHandle({ height, onHeight }: { height: number; onHeight(h: number): void }) {
  const start = useRef<{ y: number; h: number } | null>(null);
  return (
    <div
      className="sql-drag"
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture(e.pointerId);
        start.current = { y: e.clientY, h: height };
      }}
      onPointerMove={(e) => {
        if (!start.current) return;
        const max = Math.max(editorMin, window.innerHeight - 140);
        onHeight(Math.max(editorMin, Math.min(max, start.current.h + e.clientY - start.current.y)));
      }}
      onPointerUp={() => (start.current = null)}
    />
  );
}

function HistoryButton({ disabled, onPick }: { disabled: boolean; onPick(text: string): void }) {
  const t = useTranslate();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("mousedown", onDown);
    return () => window.removeEventListener("mousedown", onDown);
  }, [open]);
  const entries = open ? readHistory() : [];
  return (
    <div className="sql-history" ref={box}>
      <button className="btn" disabled={disabled} onClick={() => setOpen(!open)}>
        {t("db.history")}
      </button>
      {open && (
        <div className="sql-history-menu popup" role="menu">
          {entries.length === 0 && <div className="sql-history-empty">{t("db.historyEmpty")}</div>}
          {entries.map((e) => (
            <button
              key={e}
              role="menuitem"
              className="sql-history-item"
              title={e}
              onClick={() => {
                onPick(e);
                setOpen(false);
              }}
            >
              {historyLabel(e)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function TabOutput({ bench, tab, structure }: { bench: Workbench; tab: SqlTab; structure: DBTableStructure | null }) {
  const t = useTranslate();
  const result = tab.result;
  const keys = useMemo(() => (tab.editable ? new Set(primaryColumns(tab.editable.structure).map((c) => c.name)) : null), [tab.editable]);
  return (
    <div className="sql-output">
      {tab.queryError !== "" && (
        <div role="alert">
          <ErrorText className="sql-error" text={tab.queryError} />
        </div>
      )}
      {result && (
        <>
          <div className="sql-status">
            {result.message && <span className="sql-message">{result.message}</span>}
            {!!result.rowsReturned && <span>{t("db.rowsCount", { n: result.rowsReturned })}</span>}
            {result.truncated && <span className="sql-truncated">{t("db.truncated")}</span>}
            {!!result.elapsedMs && <span>{t("db.elapsedMs", { ms: result.elapsedMs })}</span>}
            {keys ? (
              <span className="sql-hint">{t("db.editHint")}</span>
            ) : (
              (result.columns?.length ?? 0) > 0 && (
                <span className="sql-hint sql-readonly" title={t("db.readOnlyWhy")}>
                  {t("db.readOnlyResult")}
                </span>
              )
            )}
            {(result.rows?.length ?? 0) > 0 && (
              <button className="btn small" onClick={() => void bench.exportCsv(tab.id)}>
                {t("db.exportCsv")}
              </button>
            )}
          </div>
          {(result.columns?.length ?? 0) > 0 && <ResultGrid result={result} primaryKeys={keys} onEdit={(r, c, text) => void bench.editCell(tab.id, r, c, text)} />}
        </>
      )}
      {!result && tab.queryError === "" && structure && <StructureView structure={structure} />}
    </div>
  );
}

function StructureView({ structure }: { structure: DBTableStructure }) {
  const t = useTranslate();
  return (
    <div className="sql-structure">
      <div className="sql-status">
        <span className="sql-message">{structure.table}</span>
        <span>{t("db.rowsCount", { n: structure.rowCount })}</span>
      </div>
      <table className="structure-grid">
        <thead>
          <tr>
            <th>{t("db.colColumn")}</th>
            <th>{t("db.colType")}</th>
            <th>{t("db.colNullable")}</th>
            <th>{t("db.colKey")}</th>
            <th>{t("db.colDefault")}</th>
          </tr>
        </thead>
        <tbody>
          {structure.columns.map((c) => (
            <tr key={c.name}>
              <td>{c.name}</td>
              <td>{c.type}</td>
              <td>{c.nullable ? "YES" : "NO"}</td>
              <td>{c.isPrimary ? "PRI" : ""}</td>
              <td>{c.default ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
