import { describe, expect, it } from "vitest";
import { createAssistantStore } from "./assistant_store";

const conv = (id: string, sessionId: string) => ({ id, sessionId, title: id, messages: [{ role: "user", content: id }] });

describe("assistant store", () => {
  it("clearSession drops the tab's conversations everywhere, a failing drop included", async () => {
    const dropped: string[] = [];
    const store = createAssistantStore(async (id) => {
      dropped.push(id);
      if (id === "a2") throw "no such conversation";
    });
    store.setState({
      conversations: [conv("a1", "A"), conv("b1", "B"), conv("a2", "A")],
      active: { A: "a2", B: "b1" },
      drafts: { a1: "x", b1: "y" },
      streams: [{ streamId: "st1", convId: "a1" }, { streamId: "st2", convId: "b1" }],
    });
    store.getState().clearSession("A");
    await Promise.resolve();
    expect(dropped).toEqual(["a1", "a2"]);
    const s = store.getState();
    expect(s.conversations.map((c) => c.id)).toEqual(["b1"]);
    expect(s.active).toEqual({ B: "b1" });
    expect(s.drafts).toEqual({ b1: "y" });
    expect(s.streams).toEqual([{ streamId: "st2", convId: "b1" }]);
  });

  it("hydrate replaces the named sessions' conversations and merges the maps", () => {
    const store = createAssistantStore(async () => undefined);
    store.setState({ conversations: [conv("a1", "A"), conv("b1", "B")], active: { A: "a1", B: "b1" }, drafts: { b1: "keep" } });
    store.getState().hydrate([conv("a9", "A")], { A: "a9" }, { a9: "new" });
    const s = store.getState();
    expect(s.conversations.map((c) => c.id)).toEqual(["b1", "a9"]);
    expect(s.active).toEqual({ A: "a9", B: "b1" });
    expect(s.drafts).toEqual({ b1: "keep", a9: "new" });
  });
});
