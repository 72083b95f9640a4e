// The window title follows the active tab's title, in the page's language of the moment.
import type { StoreApi } from "zustand/vanilla";
import { subscribeLanguage, translate, translateIn } from "../i18n/translate";
import type { TabState } from "../stores/tab_store";
import type { Tab } from "../stores/tab_types";

export const productName = "quillo";

export function windowTitleFor(title: string | undefined): string {
  return title === undefined ? productName : `${title} — ${productName}`;
}

// What a tab is called in the strip and the window title: the settings and database tabs
// have fixed names, and a browser tab keeps its fixed name until its page names it, so they
// read in the current language rather than the one they were opened in.
export function shownTabTitle(tab: Pick<Tab, "kind" | "title">): string {
  if (tab.kind === "settings") return translate("settings.title");
  if (tab.kind === "database") return translate("tab.database");
  if (tab.kind === "browser" && (tab.title === translateIn("zh", "tab.browser") || tab.title === translateIn("en", "tab.browser"))) {
    return translate("tab.browser");
  }
  return tab.title;
}

// Calls setTitle at once and then whenever the text changes.
export function followWindowTitle(tabs: StoreApi<TabState>, setTitle: (title: string) => void): () => void {
  const titleOf = (s: TabState) => {
    const active = s.tabs.find((t) => t.sessionId === s.activeId);
    return windowTitleFor(active && shownTabTitle(active));
  };
  let last = titleOf(tabs.getState());
  setTitle(last);
  const update = () => {
    const next = titleOf(tabs.getState());
    if (next === last) return;
    last = next;
    setTitle(next);
  };
  const offTabs = tabs.subscribe(update);
  const offLanguage = subscribeLanguage(update);
  return () => {
    offTabs();
    offLanguage();
  };
}
