// The bottom dock's store: which dock tab is shown, whether the dock is collapsed, and the
// split sessions (second shells of a terminal tab). Page state only, not kept. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface SplitSession {
  key: string;
  sessionId: string;
  connectionId: string;
  title: string;
  ownerSessionId: string;
}

export interface DockState {
  active: string | null;
  collapsed: boolean;
  sessions: SplitSession[];
  activate(key: string): void;
  clearActive(key: string): void;
  setCollapsed(collapsed: boolean): void;
  addSession(s: SplitSession): void;
  removeSession(key: string): void;
}

// Dock tab keys by kind.
export const dockKey = {
  editor: (id: string) => `e:${id}`,
  exec: (id: string) => `x:${id}`,
  log: (id: string) => `l:${id}`,
  split: (key: string) => `s:${key}`,
};

export function createDockStore() {
  return createStore<DockState>()((set, get) => ({
    active: null,
    collapsed: false,
    sessions: [],
    activate: (active) => set({ active, collapsed: false }),
    // A closed tab that was shown leaves no shown tab (the dock then shows its first).
    clearActive(key) {
      if (get().active === key) set({ active: null });
    },
    setCollapsed: (collapsed) => set({ collapsed }),
    addSession: (s) => set({ sessions: [...get().sessions, s] }),
    removeSession(key) {
      set({ sessions: get().sessions.filter((s) => s.key !== key) });
      get().clearActive(dockKey.split(key));
    },
  }));
}

export const dockStore = createDockStore();

export function useDock<T>(select: (s: DockState) => T): T {
  return useStore(dockStore, select);
}
