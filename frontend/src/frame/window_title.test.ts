import { describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/translate";
import { tabStore } from "../stores/tab_store";
import { followWindowTitle } from "./window_title";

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
});
