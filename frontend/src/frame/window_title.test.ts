import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/translate";
import { tabStore } from "../stores/tab_store";
import type { Tab } from "../stores/tab_types";
import { followWindowTitle, shownTabTitle } from "./window_title";

describe("window title", () => {
  it("follows the active tab and reads quillo alone without one", () => {
    const titles: string[] = [];
    const off = followWindowTitle(tabStore, (t) => titles.push(t));
    tabStore.getState().openTab({ sessionId: "a", title: "ops@srv1", connectionId: "", kind: "ssh", status: "connecting" });
    tabStore.getState().setStatus("a", "connected");
    tabStore.getState().rename("a", "renamed");
    tabStore.getState().closeTab("a");
    off();
    expect(titles).toEqual(["quillo", "ops@srv1 — quillo", "renamed — quillo", "quillo"]);
  });

  it("names the settings tab in the language of the moment, also after a switch", () => {
    const titles: string[] = [];
    const off = followWindowTitle(tabStore, (t) => titles.push(t));
    tabStore.getState().openTab({ sessionId: "settings", title: "设置", connectionId: "", kind: "settings", status: "connected" });
    setLanguage("en");
    setLanguage("zh");
    tabStore.getState().openTab({ sessionId: "b", title: "ops@srv1", connectionId: "", kind: "ssh", status: "connecting" });
    setLanguage("en");
    tabStore.getState().closeTab("b");
    tabStore.getState().closeTab("settings");
    off();
    setLanguage("zh");
    expect(titles).toEqual(["quillo", "设置 — quillo", "Settings — quillo", "设置 — quillo", "ops@srv1 — quillo", "Settings — quillo", "quillo"]);
  });

  it("names the fixed tabs in the language of the moment and keeps the others' own titles", () => {
    const cases: Array<[Tab["kind"], string, string, string]> = [
      ["settings", "设置", "设置", "Settings"],
      ["database", "数据库", "数据库", "Database"],
      ["ssh", "ops@srv1", "ops@srv1", "ops@srv1"],
      ["browser", "Example page", "Example page", "Example page"],
      // A browser tab opened in English, before its page names it.
      ["browser", "Browser", "浏览器", "Browser"],
    ];
    for (const [kind, title, zh, en] of cases) {
      expect([kind, shownTabTitle({ kind, title })]).toEqual([kind, zh]);
      setLanguage("en");
      expect([kind, shownTabTitle({ kind, title })]).toEqual([kind, en]);
      setLanguage("zh");
    }
  });
});
