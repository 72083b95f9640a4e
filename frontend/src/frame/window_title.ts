// The window title follows the active tab's title.
import type { StoreApi } from "zustand/vanilla";
import type { TabState } from "../stores/tab_store";

export const productName = "quillo";

export function windowTitleFor(title: string | undefined): string {
  return title === undefined ? productName : `${title} — ${productName}`;
}

// Calls setTitle at once and then whenever the text changes.
export function followWindowTitle(tabs: StoreApi<TabState>, setTitle: (title: string) => void): () => void {
  const titleOf = (s: TabState) => windowTitleFor(s.tabs.find((t) => t.sessionId === s.activeId)?.title);
  let last = titleOf(tabs.getState());
  setTitle(last);
  return tabs.subscribe((s) => {
    const next = titleOf(s);
    if (next === last) return;
    last = next;
    setTitle(next);
  });
}
