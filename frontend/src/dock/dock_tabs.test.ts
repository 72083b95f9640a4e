import { describe, expect, it } from "vitest";
import { dockTabs, shortError, shownTab } from "./dock_tabs";
import type { Editor } from "./editor_store";

const editor = (id: string, content: string, saved: string): Editor => ({ id, sessionId: "s", path: `/${id}`, name: id, kind: "text", content, saved, saving: false, error: "" });

describe("dock tabs", () => {
  const tabs = dockTabs(
    [editor("a", "x", "x"), editor("b", "edited", "x")],
    [{ execId: "x1", title: "web", containerId: "c", ownerSessionId: "s" }],
    [{ logId: "l1", title: "db", containerId: "c", ownerSessionId: "s", lines: [], status: "streaming", error: "", follow: true }],
    [{ key: "k1", sessionId: "e1", connectionId: "", title: "lab box", ownerSessionId: "s" }],
  );

  it("lists editors, terminals, logs then splits with their dots", () => {
    expect(tabs.map((t) => [t.key, t.title, t.dot])).toEqual([
      ["e:a", "a", "none"],
      ["e:b", "b", "dirty"],
      ["x:x1", "web", "connected"],
      ["l:l1", "db", "connected"],
      ["s:k1", "lab box", "connected"],
    ]);
  });

  it("shows the active tab, else the first", () => {
    expect(shownTab(tabs, "l:l1")?.key).toBe("l:l1");
    expect(shownTab(tabs, "e:gone")?.key).toBe("e:a");
    expect(shownTab(tabs, null)?.key).toBe("e:a");
    expect(shownTab([], null)).toBeUndefined();
  });

  it("cuts a long save error to 60 characters", () => {
    expect(shortError("short")).toBe("short");
    expect(shortError("e".repeat(61))).toBe(`${"e".repeat(60)}…`);
  });
});
