import { describe, expect, it } from "vitest";
import { badgeNumbers, createTabStore } from "./tab_store";
import type { Tab } from "./tab_types";

const tab = (id: string, connectionId = "", kind: Tab["kind"] = "ssh"): Tab => ({ sessionId: id, title: id, connectionId, kind, status: "connecting" });

function storeWith(ids: string[], active: string | null) {
  const store = createTabStore();
  for (const id of ids) store.getState().openTab(tab(id));
  store.getState().setActive(active);
  return store;
}

const order = (store: ReturnType<typeof createTabStore>) => store.getState().tabs.map((t) => t.sessionId).join("");

describe("closeTab", () => {
  it.each([
    // tabs, active, closed, new active
    ["abc", "b", "b", "c"],
    ["abc", "c", "c", "b"],
    ["abc", "a", "c", "a"],
    ["a", "a", "a", null],
    ["abc", null, "b", null],
  ])("%s with %s active, closing %s activates %s", (ids, active, closed, want) => {
    const store = storeWith(ids.split(""), active);
    store.getState().setSelection(closed, "sel");
    expect(store.getState().closeTab(closed)).toBe(want);
    expect(store.getState().activeId).toBe(want);
    expect(store.getState().selections).toEqual({});
  });

  it("a tab opened in the background and closed again leaves the active tab as it was", () => {
    const store = storeWith(["a", "b"], "a");
    store.getState().openTab(tab("c"), true);
    expect([order(store), store.getState().activeId]).toEqual(["abc", "a"]);
    expect(store.getState().closeTab("c")).toBe("a");
  });

  it("ignores an unknown id", () => {
    const store = storeWith(["a", "b"], "b");
    expect(store.getState().closeTab("x")).toBe("b");
    expect(order(store)).toBe("ab");
  });
});

describe("moving tabs", () => {
  it.each([
    // start, tab, index, result
    ["abcd", "a", 2, "bacd"], // after its position: reduced by one
    ["abcd", "a", 4, "bcda"], // the end
    ["abcd", "d", 0, "dabc"],
    ["abcd", "b", 1, "abcd"], // own position
    ["abcd", "b", 2, "abcd"], // just after itself: no change
    ["abcd", "c", -3, "cabd"], // clamped
    ["abcd", "a", 99, "bcda"],
  ])("%s: %s to %d gives %s", (ids, id, index, want) => {
    const store = storeWith(ids.split(""), null);
    const before = store.getState().tabs;
    store.getState().moveTabToIndex(id, index);
    expect(order(store)).toBe(want);
    if (want === ids) expect(store.getState().tabs).toBe(before);
  });

  it("moveTab takes another tab's position", () => {
    const store = storeWith(["a", "b", "c"], "a");
    store.getState().moveTab("c", "a");
    expect(order(store)).toBe("cab");
    store.getState().moveTab("c", "b");
    expect(order(store)).toBe("acb");
  });
});

describe("tab fields", () => {
  it("open appends and activates; setters change only their tab", () => {
    const store = createTabStore();
    store.getState().openTab(tab("a", "c1"));
    store.getState().openTab(tab("b", "c1"));
    expect(store.getState().activeId).toBe("b");
    store.getState().setStatus("a", "connected");
    store.getState().rename("a", "new");
    store.getState().setTabUrl("b", "https://x");
    store.getState().setTabDbSession("b", "db1");
    const [a, b] = store.getState().tabs;
    expect(a).toMatchObject({ status: "connected", title: "new" });
    expect(b).toMatchObject({ status: "connecting", title: "b", url: "https://x", dbSessionId: "db1" });
    expect(store.getState().findByConnection("c1")?.sessionId).toBe("a");
    expect(store.getState().findByConnection("")).toBeUndefined();
  });
});

describe("badgeNumbers", () => {
  it("number tabs that share a non-empty connection", () => {
    const badges = badgeNumbers([tab("a", "c1"), tab("b", "c2"), tab("c", "c1"), tab("d", "", "local"), tab("e", "", "local")]);
    expect(Object.fromEntries(badges)).toEqual({ a: 1, c: 2 });
  });
});
