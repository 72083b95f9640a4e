// What the dock does for terminal tabs: open a split session (a second shell on the tab's
// host) and close everything of a closing tab, in order: container shells, log views, split
// sessions, file editors. Page thread only.
import { ContainersAPI } from "../services/backend";
import { newId } from "../tabs/controller";
import type { Tab } from "../stores/tab_types";
import { dockKey, dockStore, type SplitSession } from "./dock_store";
import { containerStore } from "./container_store";
import { editorStore } from "./editor_store";

const splitCols = 80;
const splitRows = 24;

// A failed open leaves everything as it was and shows nothing.
export async function openSplit(tab: Tab): Promise<void> {
  if (tab.kind !== "ssh" && tab.kind !== "local") return;
  let info;
  try {
    info = await ContainersAPI.OpenDockSession(tab.sessionId, splitCols, splitRows);
  } catch {
    return;
  }
  const key = newId();
  dockStore.getState().addSession({
    key,
    sessionId: info.id,
    connectionId: tab.kind === "ssh" ? tab.connectionId : "",
    title: tab.title,
    ownerSessionId: tab.sessionId,
  });
  dockStore.getState().activate(dockKey.split(key));
}

export async function closeSplit(s: SplitSession): Promise<void> {
  await ContainersAPI.ExecClose(s.sessionId).catch(() => undefined);
  dockStore.getState().removeSession(s.key);
}

export async function closeSessionParts(sessionId: string): Promise<void> {
  const containers = containerStore.getState();
  for (const x of containers.terminals.filter((t) => t.ownerSessionId === sessionId)) await containers.closeTerminal(x.execId);
  for (const l of containers.logs.filter((v) => v.ownerSessionId === sessionId)) await containers.closeLog(l.logId);
  for (const s of dockStore.getState().sessions.filter((v) => v.ownerSessionId === sessionId)) await closeSplit(s);
  const editors = editorStore.getState();
  for (const e of editors.editors.filter((v) => v.sessionId === sessionId)) {
    editors.close(e.id);
    dockStore.getState().clearActive(dockKey.editor(e.id));
  }
}
