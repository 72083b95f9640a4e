// What the quick-connect form holds. It lives outside the home screen because the screen
// goes while a tab is open: a dial that fails closes its tab and brings the screen back,
// and the form must still hold what was typed. Memory only. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export type QuickAuthMode = "password" | "agent";

export interface QuickState {
  target: string;
  mode: QuickAuthMode;
  password: string;
  set(part: Partial<Pick<QuickState, "target" | "mode" | "password">>): void;
}

export const quickStore = createStore<QuickState>()((set) => ({
  target: "",
  mode: "password",
  password: "",
  set: (part) => set(part),
}));

export function useQuick<T>(select: (s: QuickState) => T): T {
  return useStore(quickStore, select);
}
