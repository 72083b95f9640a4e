// The tab store: the ordered tabs, the active tab and each terminal's selection text.
// Page thread only; every operation takes effect at once.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Tab, TabStatus } from "./tab_types";

export interface TabState {
  tabs: Tab[];
  activeId: string | null;
  selections: Record<string, string>;

  // A tab opened in the background leaves the active one as it is.
  openTab(tab: Tab, background?: boolean): void;
  // Returns the new active id.
  closeTab(id: string): string | null;
  setActive(id: string | null): void;
  setStatus(id: string, status: TabStatus): void;
  setSilent(id: string, silent: boolean): void;
  setSelection(id: string, text: string): void;
  setTabDbSession(id: string, dbSessionId: string): void;
  setTabUrl(id: string, url: string): void;
  rename(id: string, title: string): void;
  findByConnection(connectionId: string): Tab | undefined;
  moveTabToIndex(id: string, index: number): void;
  moveTab(id: string, otherId: string): void;
}

const patch = (tabs: Tab[], id: string, change: Partial<Tab>): Tab[] =>
  tabs.some((t) => t.sessionId === id) ? tabs.map((t) => (t.sessionId === id ? { ...t, ...change } : t)) : tabs;

export function createTabStore() {
  return createStore<TabState>()((set, get) => ({
    tabs: [],
    activeId: null,
    selections: {},

    openTab(tab, background = false) {
      set((s) => ({ tabs: [...s.tabs, tab], activeId: background ? s.activeId : tab.sessionId }));
    },

    closeTab(id) {
      const { tabs, activeId, selections } = get();
      const at = tabs.findIndex((t) => t.sessionId === id);
      if (at < 0) return activeId;
      const rest = tabs.filter((_, i) => i !== at);
      let next = activeId;
      if (activeId === id) next = rest.length === 0 ? null : rest[Math.min(at, rest.length - 1)].sessionId;
      const { [id]: _dropped, ...kept } = selections;
      set({ tabs: rest, activeId: next, selections: kept });
      return next;
    },

    setActive(id) {
      set({ activeId: id });
    },
    setStatus(id, status) {
      set((s) => ({ tabs: patch(s.tabs, id, { status }) }));
    },
    setSilent(id, silent) {
      set((s) => ({ tabs: patch(s.tabs, id, { silent }) }));
    },
    setSelection(id, text) {
      set((s) => ({ selections: { ...s.selections, [id]: text } }));
    },
    setTabDbSession(id, dbSessionId) {
      set((s) => ({ tabs: patch(s.tabs, id, { dbSessionId }) }));
    },
    setTabUrl(id, url) {
      set((s) => ({ tabs: patch(s.tabs, id, { url }) }));
    },
    rename(id, title) {
      set((s) => ({ tabs: patch(s.tabs, id, { title }) }));
    },
    findByConnection(connectionId) {
      if (connectionId === "") return undefined;
      return get().tabs.find((t) => t.connectionId === connectionId);
    },

    moveTabToIndex(id, index) {
      const { tabs } = get();
      const from = tabs.findIndex((t) => t.sessionId === id);
      if (from < 0) return;
      // The index counts positions before the tab is taken out.
      let to = index > from ? index - 1 : index;
      to = Math.max(0, Math.min(to, tabs.length - 1));
      if (to === from) return;
      const next = tabs.filter((_, i) => i !== from);
      next.splice(to, 0, tabs[from]);
      set({ tabs: next });
    },

    moveTab(id, otherId) {
      const to = get().tabs.findIndex((t) => t.sessionId === otherId);
      if (to >= 0) get().moveTabToIndex(id, to);
    },
  }));
}

export const tabStore = createTabStore();

export function useTabs<T>(select: (s: TabState) => T): T {
  return useStore(tabStore, select);
}

export function activeTab(s: TabState = tabStore.getState()): Tab | undefined {
  return s.tabs.find((t) => t.sessionId === s.activeId);
}

// A tab's 1-based number among the tabs of its saved connection, when two or more share it.
export function badgeNumbers(tabs: readonly Tab[]): Map<string, number> {
  const byConnection = new Map<string, Tab[]>();
  for (const t of tabs) {
    if (t.connectionId === "") continue;
    const group = byConnection.get(t.connectionId) ?? [];
    group.push(t);
    byConnection.set(t.connectionId, group);
  }
  const out = new Map<string, number>();
  for (const group of byConnection.values()) {
    if (group.length < 2) continue;
    group.forEach((t, i) => out.set(t.sessionId, i + 1));
  }
  return out;
}
