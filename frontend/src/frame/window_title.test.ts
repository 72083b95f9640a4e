import { describe, expect, it } from "vitest";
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
});
