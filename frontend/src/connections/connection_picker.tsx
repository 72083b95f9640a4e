// The drop-down of saved connections that the tab strip's connections button toggles:
// search, tag chips, groups, edit and delete, and the import and export of the connections file.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { useTranslate } from "../i18n/use_translate";
import { translate } from "../i18n/translate";
import { confirmDialog } from "../stores/dialog_store";
import { overlayStore } from "../stores/overlay_store";
import { usePaneGuard } from "../ui/panes";
import { connectionsStore, useConnections } from "../stores/connections_store";
import { layoutStore } from "../stores/layout_store";
import { connectSaved, deleteConnection, openSettings } from "../tabs/controller";
import { useTabs } from "../stores/tab_store";
import { ConnectionsAPI, errorText, type Connection } from "../services/backend";
import { allTags, connectionAddress, connectionName, filterConnections, groupConnections } from "./picker_model";
import { EditIcon, TrashIcon } from "../ui/icons";
import { errorSentence } from "../ui/ErrorText";

const close = () => layoutStore.getState().setPickerOpen(false);

// Messages use the confirmation, whose two buttons both just close it; a failure's own text
// goes below its sentence.
const message = (text: string) => void confirmDialog(text);
const failure = (key: string, err: unknown) => {
  const text = errorText(err);
  void confirmDialog(`${translate(key)}: ${errorSentence(text, translate)}`, { detail: text });
};

export async function exportConnections(): Promise<void> {
  const withSecrets = await confirmDialog(translate("picker.exportSecretsConfirm"));
  try {
    const path = await ConnectionsAPI.ExportToDialog(withSecrets);
    if (path !== "") message(translate("picker.exportDone"));
  } catch (err) {
    failure("picker.exportFailed", err);
  }
}

export async function importConnections(): Promise<void> {
  try {
    const summary = await ConnectionsAPI.ImportFromDialog();
    // A cancelled dialog answers with all counts zero.
    if (!summary || summary.imported + summary.updated + summary.skipped === 0) return;
    message(translate("picker.importDone", { added: summary.imported, updated: summary.updated, skipped: summary.skipped }));
    await connectionsStore.getState().reload();
  } catch (err) {
    failure("picker.importFailed", err);
  }
}

function Entry({ c, connected }: { c: Connection; connected: boolean }) {
  const t = useTranslate();
  return (
    <div className="picker-entry" data-connection-id={c.id}>
      <button
        className="picker-connect"
        title={t("picker.connectTo", { addr: `${c.user}@${c.host}` })}
        onClick={() => {
          close();
          void connectSaved(c);
        }}
      >
        {connected && (
          <span className="picker-connected">
            <span className="status-dot connected" /> {t("picker.connected")}
          </span>
        )}
        <span className="picker-name">{connectionName(c)}</span>
        <span className="picker-address">{connectionAddress(c)}</span>
      </button>
      <button
        className="icon-btn"
        title={t("picker.edit")}
        aria-label={t("picker.edit")}
        onClick={() => {
          close();
          overlayStore.getState().openConnectionForm(c.id);
        }}
      >
        <EditIcon />
      </button>
      <button className="icon-btn" title={t("picker.delete")} aria-label={t("picker.delete")} onClick={() => void deleteConnection(c)}>
        <TrashIcon />
      </button>
    </div>
  );
}

const pickerWidth = 360;
const edge = 8;

// Under the strip's connections button, its left edge at the button's, kept inside the window.
export function pickerPlace(anchor: { left: number; bottom: number } | null, windowWidth: number): CSSProperties {
  if (!anchor) return { top: 42, right: edge };
  const left = Math.max(edge, Math.min(anchor.left, windowWidth - pickerWidth - edge));
  return { top: anchor.bottom + 4, left };
}

function usePickerPlace(): CSSProperties {
  const [place, setPlace] = useState<CSSProperties>(() => pickerPlace(null, window.innerWidth));
  useLayoutEffect(() => {
    const follow = () => {
      const el = document.querySelector("[data-picker-anchor]");
      setPlace(pickerPlace(el ? el.getBoundingClientRect() : null, window.innerWidth));
    };
    follow();
    window.addEventListener("resize", follow);
    return () => window.removeEventListener("resize", follow);
  }, []);
  return place;
}

export function ConnectionPicker() {
  const t = useTranslate();
  const connections = useConnections((s) => s.connections);
  const tabs = useTabs((s) => s.tabs);
  const [search, setSearch] = useState("");
  const [tag, setTag] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const place = usePickerPlace();
  usePaneGuard(true);

  useEffect(() => {
    input.current?.focus();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (box.current && target && box.current.contains(target)) return;
      // The strip's connections button toggles the picker itself, and dialogs opened from it
      // (delete, export, import) are not outside presses.
      if (target?.closest?.(".tabs-actions .icon-btn.active, .modal-backdrop")) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !document.querySelector(".modal-backdrop")) close();
    };
    document.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  const tags = useMemo(() => allTags(connections), [connections]);
  const openIds = useMemo(() => new Set(tabs.map((x) => x.connectionId).filter((id) => id !== "")), [tabs]);
  const filtering = search.trim() !== "" || tag !== null;
  const filtered = useMemo(() => filterConnections(connections, search, tag), [connections, search, tag]);
  const groups = useMemo(() => groupConnections(connections), [connections]);
  const empty = filtering ? filtered.length === 0 : connections.length === 0;

  return (
    <div className="conn-picker popup" ref={box} style={place} data-no-drag>
      <input ref={input} className="input picker-search" placeholder={t("picker.search")} value={search} onChange={(e) => setSearch(e.target.value)} />
      {tags.length > 0 && (
        <div className="picker-tags">
          {tags.map((x) => (
            <button key={x} className={`chip${tag === x ? " active" : ""}`} onClick={() => setTag(tag === x ? null : x)}>
              {x}
            </button>
          ))}
        </div>
      )}
      <div className="picker-list">
        {empty ? (
          <div className="picker-empty">{t(connections.length === 0 ? "picker.empty" : "picker.nomatch")}</div>
        ) : filtering ? (
          filtered.map((c) => <Entry key={c.id} c={c} connected={openIds.has(c.id)} />)
        ) : (
          groups.map((g) => (
            <div key={g.name} className="picker-group">
              <div className="picker-group-head">
                {g.name === "" ? t("picker.ungrouped") : g.name} ({g.connections.length})
              </div>
              {g.connections.map((c) => (
                <Entry key={c.id} c={c} connected={openIds.has(c.id)} />
              ))}
            </div>
          ))
        )}
      </div>
      <div className="picker-footer">
        <button className="btn" onClick={() => void importConnections()}>
          {t("picker.import")}
        </button>
        <button className="btn" onClick={() => void exportConnections()}>
          {t("picker.export")}
        </button>
        <button
          className="btn"
          onClick={() => {
            close();
            openSettings("connections");
          }}
        >
          {t("picker.manage")}
        </button>
      </div>
    </div>
  );
}
