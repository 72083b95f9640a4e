// The bottom dock under the terminal area: a strip of tabs (file editors, container
// terminals, log views, split sessions) with a toolbar, a resize handle above it, and a body
// of the dock's height in which every item stays built while another is shown.

import { useRef } from "react";
import { useTranslate } from "../i18n/use_translate";
import type { FrameSlotProps } from "../tabs/content_registry";
import { isTerminal } from "../stores/tab_types";
import { confirmDialog } from "../stores/dialog_store";
import { layoutStore, useLayout } from "../stores/layout_store";
import { translate } from "../i18n/translate";
import { writeClipboard } from "../terminal/clipboard";
import { ChevronIcon, ChevronUpIcon, CloseIcon, CopyIcon, DownloadIcon } from "../ui/icons";
import { errorSentence } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { dockStore, useDock } from "./dock_store";
import { editorStore, isDirty, useEditors } from "./editor_store";
import { containerStore, useContainers } from "./container_store";
import { dockTabs, ownedBy, shortError, shownTab, type DockTab } from "./dock_tabs";
import { closeSplit } from "./session_parts";
import { TextEditor } from "./text_editor";
import { ImagePreview } from "./image_preview";
import { ExecView } from "./exec_view";
import { LogView } from "./log_view";
import "./dock.css";

export function useDockTabs(): DockTab[] {
  const editors = useEditors((s) => s.editors);
  const terminals = useContainers((s) => s.terminals);
  const logs = useContainers((s) => s.logs);
  const sessions = useDock((s) => s.sessions);
  return dockTabs(editors, terminals, logs, sessions);
}

export async function closeDockTab(tab: DockTab): Promise<void> {
  switch (tab.kind) {
    case "editor": {
      const e = tab.editor;
      if (isDirty(e) && !(await confirmDialog(translate("editor.discardConfirm", { name: e.name })))) return;
      editorStore.getState().close(e.id);
      dockStore.getState().clearActive(tab.key);
      return;
    }
    case "exec":
      return containerStore.getState().closeTerminal(tab.terminal.execId);
    case "log":
      return containerStore.getState().closeLog(tab.log.logId);
    case "split":
      return closeSplit(tab.session);
  }
}

function ResizeHandle() {
  const start = useRef<{ y: number; height: number } | null>(null);
  return (
    <div
      className="dock-resize"
      data-dock-resize
      onPointerDown={(e) => {
        e.preventDefault();
        (e.target as HTMLElement).setPointerCapture(e.pointerId);
        start.current = { y: e.clientY, height: layoutStore.getState().dockHeight };
      }}
      onPointerMove={(e) => {
        const s = start.current;
        if (s) layoutStore.getState().setDockHeight(s.height + (s.y - e.clientY));
      }}
      onPointerUp={() => (start.current = null)}
      onPointerCancel={() => (start.current = null)}
    />
  );
}

function Toolbar({ tab, collapsed }: { tab: DockTab | undefined; collapsed: boolean }) {
  const t = useTranslate();
  const editor = tab?.kind === "editor" ? tab.editor : undefined;
  const log = tab?.kind === "log" ? tab.log : undefined;
  return (
    <div className="dock-toolbar">
      {editor && editor.error !== "" && (
        <span className="dock-save-error" title={editor.error}>
          {shortError(errorSentence(editor.error, t))}
        </span>
      )}
      {editor?.kind === "text" && (
        <button className="btn small" data-dock-save disabled={!isDirty(editor) || editor.saving} onClick={() => void editorStore.getState().save(editor.id)}>
          {editor.saving && <Spinner />}
          {t("editor.save")}
        </button>
      )}
      {log && (
        <>
          <button
            className={`icon-btn${log.follow ? " active" : ""}`}
            title={t("clogs.follow")}
            aria-pressed={log.follow}
            onClick={() => containerStore.getState().setFollow(log.logId, !log.follow)}
          >
            <DownloadIcon />
          </button>
          <button className="icon-btn" title={t("clogs.copy")} disabled={log.lines.length === 0} onClick={() => writeClipboard(log.lines.join("\n"))}>
            <CopyIcon />
          </button>
        </>
      )}
      <button
        className="icon-btn"
        data-dock-collapse
        title={t(collapsed ? "dock.open" : "dock.collapse")}
        onClick={() => dockStore.getState().setCollapsed(!collapsed)}
      >
        {collapsed ? <ChevronUpIcon /> : <ChevronIcon />}
      </button>
    </div>
  );
}

function DockBody({ tab, shown }: { tab: DockTab; shown: boolean }) {
  switch (tab.kind) {
    case "editor":
      return tab.editor.kind === "image" ? <ImagePreview src={tab.editor.content} name={tab.editor.name} /> : <TextEditor editor={tab.editor} />;
    case "exec": {
      const id = tab.terminal.execId;
      return (
        <ExecView
          execId={id}
          shown={shown}
          connectionId=""
          onExit={() => void containerStore.getState().closeTerminal(id)}
        />
      );
    }
    case "log":
      return <LogView log={tab.log} shown={shown} />;
    case "split": {
      const s = tab.session;
      return <ExecView execId={s.sessionId} shown={shown} connectionId={s.connectionId} onExit={() => void closeSplit(s)} />;
    }
  }
}

// Drawn under the terminal area only, and holding only what the shown terminal tab opened:
// a file or shell of one host is never one keystroke away under another host's tab. Other
// tabs (settings, database, browser, another terminal) hide the rest, but every item stays
// built so its terminal or log keeps running and its editor keeps its text.
export function Dock({ tab: frameTab }: FrameSlotProps) {
  const t = useTranslate();
  const all = useDockTabs();
  const active = useDock((s) => s.active);
  const collapsed = useDock((s) => s.collapsed);
  const height = useLayout((s) => s.dockHeight);
  // The item each terminal tab showed last, shown again when the user comes back to it.
  const lastShown = useRef(new Map<string, string>());
  if (all.length === 0) return null;
  const offTerminal = frameTab !== undefined && !isTerminal(frameTab);
  const owner = frameTab !== undefined && isTerminal(frameTab) ? frameTab.sessionId : undefined;
  const tabs = offTerminal ? [] : ownedBy(all, owner);
  const shown = shownTab(tabs, active, owner === undefined ? undefined : lastShown.current.get(owner));
  if (owner !== undefined && shown) lastShown.current.set(owner, shown.key);
  return (
    <section className={`dock${collapsed ? " collapsed" : ""}`} data-dock hidden={offTerminal || tabs.length === 0}>
      {!collapsed && <ResizeHandle />}
      <div className="dock-strip">
        <div className="dock-tabs" role="tablist">
          {tabs.map((tab) => (
            <div
              key={tab.key}
              role="tab"
              aria-selected={tab === shown}
              className={`dock-tab${tab === shown ? " active" : ""}`}
              data-dock-tab={tab.key}
              onClick={() => dockStore.getState().activate(tab.key)}
            >
              <span className={`status-dot ${tab.dot}`} />
              <span className="dock-tab-title">{tab.title}</span>
              <button
                className="dock-tab-close"
                title={t("tab.close")}
                aria-label={t("tab.close")}
                onClick={(e) => {
                  e.stopPropagation();
                  void closeDockTab(tab);
                }}
              >
                <CloseIcon size={10} />
              </button>
            </div>
          ))}
        </div>
        <Toolbar tab={shown} collapsed={collapsed} />
      </div>
      <div className="dock-body" style={{ height }} hidden={collapsed}>
        {all.map((tab) => (
          <div key={tab.key} className="dock-item" hidden={tab !== shown} data-dock-item={tab.key}>
            <DockBody tab={tab} shown={!collapsed && tab === shown} />
          </div>
        ))}
      </div>
    </section>
  );
}
