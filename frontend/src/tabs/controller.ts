// The tab controller: how tabs are opened, connected and closed. Every failed call shows the
// back end's error text in the notice banner, except the password prompt's (it shows its own)
// and the disconnect on close (ignored). Page thread only.
import { ConnectionsAPI, SessionsAPI, BrowserAPI, errorText, type Connection, type DirectConnectSpec } from "../services/backend";
import { secretNeeded } from "../services/errors";
import { translate } from "../i18n/translate";
import { clearNotice, showNotice } from "../stores/notice_store";
import { confirmDialog } from "../stores/dialog_store";
import { overlayStore } from "../stores/overlay_store";
import { connectionsStore } from "../stores/connections_store";
import { layoutStore } from "../stores/layout_store";
import { assistantStore } from "../stores/assistant_store";
import { tabStore } from "../stores/tab_store";
import { isTerminal, settingsTabId, type Tab } from "../stores/tab_types";

const cols = 80;
const rows = 24;

// What other areas do for a terminal session: the dock closes the exec terminals, log views,
// split sessions and editors of a closing session, and opens split terminals.
export interface SessionParts {
  closeSessionParts(sessionId: string): void | Promise<void>;
  openSplit(tab: Tab): Promise<void>;
}

let sessionParts: SessionParts | null = null;

export function registerSessionParts(parts: SessionParts): void {
  sessionParts = parts;
}

export function newId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The tab that was active when each tab opened: a tab whose first start fails hands the
// focus back to it rather than to its neighbour.
const openedFrom = new Map<string, string | null>();

const open = (tab: Tab): string => {
  openedFrom.set(tab.sessionId, tabStore.getState().activeId);
  tabStore.getState().openTab(tab);
  return tab.sessionId;
};

export function connectionLabel(c: Connection): string {
  return c.name !== "" ? c.name : c.host;
}

export async function newLocalTerminal(): Promise<string | null> {
  clearNotice();
  try {
    const info = await SessionsAPI.OpenLocal(cols, rows);
    return open({ sessionId: info.id, title: translate("tab.localTitle"), connectionId: "", kind: "local", status: "connecting" });
  } catch (err) {
    showNotice(errorText(err));
    return null;
  }
}

const sshTab = (id: string, c: Connection): Tab => ({ sessionId: id, title: connectionLabel(c), connectionId: c.id, kind: "ssh", status: "connecting" });

export async function connectSaved(c: Connection): Promise<string | null> {
  clearNotice();
  try {
    const info = await ConnectionsAPI.OpenSession(c.id, cols, rows);
    return open(sshTab(info.id, c));
  } catch (err) {
    const text = errorText(err);
    const needed = secretNeeded(text);
    if (needed === "privateKey") overlayStore.getState().openConnectionForm(c.id);
    else if (needed === "password") overlayStore.getState().openPasswordPrompt(c);
    else showNotice(text);
    return null;
  }
}

// The password prompt's submit: rejects with the error text, which the prompt shows.
export async function connectWithPassword(c: Connection, password: string): Promise<string> {
  const info = await ConnectionsAPI.OpenSessionWithSecret(c.id, { password }, cols, rows).catch((err) => {
    throw errorText(err);
  });
  overlayStore.getState().closePasswordPrompt();
  return open(sshTab(info.id, c));
}

export async function connectDirect(spec: DirectConnectSpec): Promise<string | null> {
  clearNotice();
  try {
    const info = await SessionsAPI.OpenSessionDirect(spec, cols, rows);
    return open({ sessionId: info.id, title: `${spec.user}@${spec.host}`, connectionId: "", kind: "ssh", status: "connecting" });
  } catch (err) {
    showNotice(errorText(err));
    return null;
  }
}

export function openBrowserTab(url = ""): string {
  return open({ sessionId: newId(), title: translate("tab.browser"), connectionId: "", kind: "browser", status: "connected", url });
}

export function openDatabaseTab(): string {
  return open({ sessionId: newId(), title: translate("tab.database"), connectionId: "", kind: "database", status: "connected" });
}

export function openSettings(section?: string): void {
  if (section) layoutStore.getState().setSettingsSection(section);
  const tabs = tabStore.getState();
  if (tabs.tabs.some((t) => t.sessionId === settingsTabId)) tabs.setActive(settingsTabId);
  else open({ sessionId: settingsTabId, title: translate("settings.title"), connectionId: "", kind: "settings", status: "connected" });
}

export async function splitTerminal(): Promise<void> {
  const s = tabStore.getState();
  const tab = s.tabs.find((t) => t.sessionId === s.activeId);
  if (!isTerminal(tab) || !sessionParts) return;
  try {
    await sessionParts.openSplit(tab!);
  } catch (err) {
    showNotice(errorText(err));
  }
}

export async function deleteConnection(c: Connection): Promise<void> {
  const ok = await confirmDialog(translate("conn.deleteConfirm", { name: connectionLabel(c) }));
  if (!ok) return;
  try {
    await ConnectionsAPI.Delete(c.id);
    await connectionsStore.getState().reload();
  } catch (err) {
    showNotice(errorText(err));
  }
}

export async function closeTab(id: string): Promise<void> {
  const tab = tabStore.getState().tabs.find((t) => t.sessionId === id);
  if (!tab) return;
  if (isTerminal(tab)) {
    try {
      await sessionParts?.closeSessionParts(id);
    } catch {
      // The tab goes regardless.
    }
    await SessionsAPI.Disconnect(id).catch(() => undefined);
  } else if (tab.kind === "browser") {
    try {
      await BrowserAPI.CloseTab(id);
      await BrowserAPI.Hide(id);
    } catch (err) {
      showNotice(errorText(err));
    }
  }
  assistantStore.getState().clearSession(id);
  tabStore.getState().closeTab(id);
  openedFrom.delete(id);
}

// Closes a tab whose session never started; when the user is still on it, they go back to
// the tab they came from.
export async function closeFailedStart(id: string): Promise<void> {
  const from = openedFrom.get(id) ?? null;
  const wasActive = tabStore.getState().activeId === id;
  await closeTab(id);
  const s = tabStore.getState();
  if (wasActive && from !== null && s.tabs.some((t) => t.sessionId === from)) s.setActive(from);
}

export async function closeActiveTab(): Promise<void> {
  const id = tabStore.getState().activeId;
  if (id !== null) await closeTab(id);
}
