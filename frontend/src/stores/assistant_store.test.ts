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

describe("assistant store conversations and drafts", () => {
  it("keeps a draft per conversation across switching and drops it with its conversation only", () => {
    let n = 0;
    const dropped: string[] = [];
    const store = createAssistantStore(async (id) => void dropped.push(id), () => `c${++n}`);
    const s = () => store.getState();
    const first = s().newConversation("T");
    s().setDraft(first, "half a question");
    const second = s().newConversation("T");
    expect(s().active.T).toBe(second);
    expect(s().drafts[second]).toBeUndefined();
    s().setDraft(second, "other");
    s().selectConversation("T", first);
    expect(s().drafts).toEqual({ [first]: "half a question", [second]: "other" });
    s().setDraft(first, "");
    expect(first in s().drafts).toBe(false);

    s().dropConversation(second);
    expect(dropped).toEqual([second]);
    expect(s().drafts).toEqual({});
    // The active one stays; dropping it makes the session's remaining one active.
    expect(s().active.T).toBe(first);
    const third = s().newConversation("T");
    s().dropConversation(third);
    expect(s().active.T).toBe(first);
    s().dropConversation(first);
    expect("T" in s().active).toBe(false);
  });

  it("titles a conversation from its first user line, cut to the title length", () => {
    const store = createAssistantStore(async () => undefined, () => "c");
    const id = store.getState().newConversation("T");
    store.getState().addMessages(id, [{ role: "user", content: `\n  ${"why ".repeat(20)}\nsecond line` }]);
    store.getState().addMessages(id, [{ role: "user", content: "later" }]);
    const title = store.getState().conversations[0].title;
    expect(title.length).toBe(40);
    expect(title.endsWith("…")).toBe(true);
    expect(title.startsWith("why why")).toBe(true);
  });
});
