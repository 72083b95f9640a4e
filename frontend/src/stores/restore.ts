// Tab restore: the open tabs and the assistant conversations are kept in local storage and
// opened again at the next start, matched by tab key since session ids change between runs.
// Nothing is written before the restore has started nor while it runs. Page thread only.
import type { StoreApi } from "zustand/vanilla";
import type { Tab, TabKind } from "./tab_types";
import { isTabKind, settingsTabId } from "./tab_types";
import type { TabState } from "./tab_store";
import type { AssistantState, Conversation } from "./assistant_store";
import { readJSON, storageKeys, writeJSON } from "./local_storage";

export interface SavedTab {
  connectionId: string;
  kind: TabKind;
  url?: string;
}

export interface SavedTabs {
  // -1 none; "settings" the settings tab; else a position in tabs.
  active: number | "settings";
  tabs: SavedTab[];
}

export interface SavedConversation {
  id: string;
  title: string;
  messages: Array<{ role: string; content: string }>;
  tabKey: string;
}

export interface SavedConversations {
  convs: SavedConversation[];
  active: Array<{ tabKey: string; convId: string }>;
  drafts: Record<string, string>;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function savedTabsOf(tabs: readonly Tab[], activeId: string | null): SavedTabs {
  const kept = tabs.filter((t) => t.kind !== "settings");
  const saved = kept.map((t): SavedTab => (t.kind === "browser" ? { connectionId: t.connectionId, kind: t.kind, url: t.url ?? "" } : { connectionId: t.connectionId, kind: t.kind }));
  let active: SavedTabs["active"] = -1;
  if (activeId === settingsTabId) active = "settings";
  else if (activeId !== null) active = kept.findIndex((t) => t.sessionId === activeId);
  return { active, tabs: saved };
}

function savedTabOf(v: unknown): SavedTab | null {
  if (!isObject(v) || !isTabKind(v.kind) || v.kind === "settings") return null;
  const tab: SavedTab = { connectionId: text(v.connectionId), kind: v.kind };
  if (tab.kind === "browser") tab.url = text(v.url);
  return tab;
}

// Reads either form: the object with "active" and "tabs", or the older bare list of tabs.
// Entries that are no tab are dropped, positions are kept for the rest.
export function parseSavedTabs(raw: unknown): SavedTabs {
  const list = Array.isArray(raw) ? raw : isObject(raw) && Array.isArray(raw.tabs) ? raw.tabs : [];
  const tabs: SavedTab[] = [];
  let active: SavedTabs["active"] = -1;
  const rawActive = isObject(raw) ? raw.active : -1;
  list.forEach((entry, i) => {
    const tab = savedTabOf(entry);
    if (!tab) return;
    if (rawActive === i) active = tabs.length;
    tabs.push(tab);
  });
  if (rawActive === "settings") active = "settings";
  return { active, tabs };
}

// kind ":" connection id ":" the number of earlier tabs with the same kind and connection.
export function tabKeys(tabs: readonly Pick<Tab, "kind" | "connectionId" | "sessionId">[]): Map<string, string> {
  const seen = new Map<string, number>();
  const keys = new Map<string, string>();
  for (const t of tabs) {
    const base = `${t.kind}:${t.connectionId}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    keys.set(t.sessionId, `${base}:${n}`);
  }
  return keys;
}

export function savedConversationsOf(tabs: readonly Tab[], ai: Pick<AssistantState, "conversations" | "active" | "drafts">): SavedConversations {
  const keys = tabKeys(tabs);
  const convs: SavedConversation[] = [];
  for (const c of ai.conversations) {
    const tabKey = keys.get(c.sessionId);
    if (tabKey === undefined || c.messages.length === 0) continue;
    convs.push({ id: c.id, title: c.title, messages: c.messages.map((m) => ({ role: m.role, content: m.content })), tabKey });
  }
  const active: SavedConversations["active"] = [];
  for (const [sessionId, convId] of Object.entries(ai.active)) {
    const tabKey = keys.get(sessionId);
    if (tabKey !== undefined && convId) active.push({ tabKey, convId });
  }
  return { convs, active, drafts: { ...ai.drafts } };
}

export interface RestoredConversations {
  conversations: Conversation[];
  active: Record<string, string>;
  drafts: Record<string, string>;
}

// Matches saved conversations to the restored tabs; the first tab per key wins.
export function restoredConversations(raw: unknown, tabs: readonly Tab[]): RestoredConversations {
  const out: RestoredConversations = { conversations: [], active: {}, drafts: {} };
  if (!isObject(raw)) return out;
  const sessionByKey = new Map<string, string>();
  for (const [sessionId, key] of tabKeys(tabs)) if (!sessionByKey.has(key)) sessionByKey.set(key, sessionId);
  const kept = new Map<string, string>(); // conversation id → session id
  for (const c of Array.isArray(raw.convs) ? raw.convs : []) {
    if (!isObject(c) || typeof c.id !== "string" || c.id === "") continue;
    const sessionId = sessionByKey.get(text(c.tabKey));
    if (sessionId === undefined) continue;
    const messages = (Array.isArray(c.messages) ? c.messages : [])
      .filter((m): m is Record<string, unknown> => isObject(m) && (m.role === "user" || m.role === "assistant"))
      .map((m) => ({ role: m.role as string, content: text(m.content) }));
    out.conversations.push({ id: c.id, sessionId, title: text(c.title), messages });
    kept.set(c.id, sessionId);
  }
  for (const a of Array.isArray(raw.active) ? raw.active : []) {
    if (!isObject(a)) continue;
    const sessionId = sessionByKey.get(text(a.tabKey));
    const convId = text(a.convId);
    if (sessionId !== undefined && kept.get(convId) === sessionId) out.active[sessionId] = convId;
  }
  if (isObject(raw.drafts)) {
    for (const [id, draft] of Object.entries(raw.drafts)) if (kept.has(id) && typeof draft === "string") out.drafts[id] = draft;
  }
  return out;
}

// How the restore opens each kind of tab; each resolves with the new tab's id, or null.
export interface TabOpeners {
  local(): Promise<string | null>;
  ssh(connectionId: string): Promise<string | null>;
  browser(url: string): Promise<string | null> | string;
  database(): Promise<string | null> | string;
  settings(): void;
}

// Runs `run` once, at the first successful load of the saved connections, however many loads
// failed before it.
export function afterFirstLoad(store: StoreApi<{ loaded: boolean }>, run: () => void): void {
  if (store.getState().loaded) {
    run();
    return;
  }
  const off = store.subscribe((s) => {
    if (!s.loaded) return;
    off();
    run();
  });
}

export const conversationSaveGapMs = 500;

export class TabRestore {
  private phase: "waiting" | "restoring" | "saving" = "waiting";
  private started = false;

  constructor(
    private readonly tabs: StoreApi<TabState>,
    private readonly ai: StoreApi<AssistantState>,
  ) {
    tabs.subscribe((s, prev) => {
      if (s.tabs !== prev.tabs || s.activeId !== prev.activeId) this.saveTabs();
      if (s.tabs !== prev.tabs) this.saveConversationsSoon();
    });
    ai.subscribe((s, prev) => {
      if (s.conversations !== prev.conversations || s.active !== prev.active || s.drafts !== prev.drafts) this.saveConversationsSoon();
    });
    // A streaming answer or typing changes the conversations many times a second, and each
    // save writes all of them: changes are gathered for a moment, and a leaving page saves
    // what is still pending.
    if (typeof window !== "undefined") window.addEventListener("pagehide", () => this.savePending());
  }

  private pendingSave: ReturnType<typeof setTimeout> | undefined;

  private saveConversationsSoon(): void {
    if (this.phase !== "saving" || this.pendingSave !== undefined) return;
    this.pendingSave = setTimeout(() => this.savePending(), conversationSaveGapMs);
  }

  private savePending(): void {
    if (this.pendingSave === undefined) return;
    clearTimeout(this.pendingSave);
    this.pendingSave = undefined;
    this.saveConversations();
  }

  get saving(): boolean {
    return this.phase === "saving";
  }

  // Runs once; later calls do nothing.
  async restore(open: TabOpeners): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.phase = "restoring";
    try {
      const saved = parseSavedTabs(readJSON(storageKeys.restoreTabs));
      if (saved.tabs.length === 0 && saved.active !== "settings") return;
      const byPosition = new Map<number, string>();
      for (const [i, entry] of saved.tabs.entries()) {
        const before = this.tabs.getState().tabs.length;
        let id: string | null = null;
        try {
          if (entry.kind === "local") id = await open.local();
          else if (entry.kind === "ssh") id = await open.ssh(entry.connectionId);
          else if (entry.kind === "browser") id = await open.browser(entry.url ?? "");
          else if (entry.kind === "database") id = await open.database();
        } catch {
          id = null;
        }
        if (this.tabs.getState().tabs.length > before && id !== null) byPosition.set(i, id);
      }
      if (saved.active === "settings") open.settings();
      else if (byPosition.has(saved.active)) this.tabs.getState().setActive(byPosition.get(saved.active)!);

      const convs = restoredConversations(readJSON(storageKeys.aiConvs), this.tabs.getState().tabs);
      if (convs.conversations.length > 0) this.ai.getState().hydrate(convs.conversations, convs.active, convs.drafts);
    } finally {
      this.phase = "saving";
      this.saveTabs();
      this.saveConversations();
    }
  }

  private saveTabs(): void {
    if (this.phase !== "saving") return;
    const s = this.tabs.getState();
    writeJSON(storageKeys.restoreTabs, savedTabsOf(s.tabs, s.activeId));
  }

  private saveConversations(): void {
    if (this.phase !== "saving") return;
    clearTimeout(this.pendingSave);
    this.pendingSave = undefined;
    writeJSON(storageKeys.aiConvs, savedConversationsOf(this.tabs.getState().tabs, this.ai.getState()));
  }
}
