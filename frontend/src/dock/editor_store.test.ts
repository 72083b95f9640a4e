import { describe, expect, it } from "vitest";
import { createEditorStore, editorId, isDirty } from "./editor_store";

function editors(write: (s: string, p: string, c: string) => Promise<void> = async () => undefined) {
  const shown: string[] = [];
  const store = createEditorStore(write, (key) => shown.push(key));
  return { store, shown };
}

describe("editor store", () => {
  it("opening a file again focuses its editor and keeps unsaved edits", () => {
    const { store, shown } = editors();
    store.getState().open("text", "s1", "/etc/hosts", "hosts", "a");
    const id = editorId("s1", "/etc/hosts");
    store.getState().setContent(id, "a edited");
    store.getState().open("text", "s1", "/etc/hosts", "hosts", "fresh read");
    const [e] = store.getState().editors;
    expect(store.getState().editors).toHaveLength(1);
    expect(e.content).toBe("a edited");
    expect(isDirty(e)).toBe(true);
    expect(shown).toEqual([`e:${id}`, `e:${id}`]);
    // The same path of another session is another editor.
    store.getState().open("text", "s2", "/etc/hosts", "hosts", "b");
    expect(store.getState().editors.map((x) => x.id)).toEqual([id, editorId("s2", "/etc/hosts")]);
  });

  it("an editor of another kind takes the new kind and content", () => {
    const { store } = editors();
    store.getState().open("text", "s1", "/p.svg", "p.svg", "<svg/>");
    store.getState().open("image", "s1", "/p.svg", "p.svg", "data:image/svg+xml;base64,AA==");
    const [e] = store.getState().editors;
    expect([e.kind, e.content, e.saved, isDirty(e)]).toEqual(["image", "data:image/svg+xml;base64,AA==", "data:image/svg+xml;base64,AA==", false]);
  });

  it("a save while one runs does nothing; the saved text is what was sent", async () => {
    const writes: string[] = [];
    let release!: () => void;
    const { store } = editors((_s, _p, c) => {
      writes.push(c);
      return new Promise((r) => (release = r));
    });
    store.getState().open("text", "s1", "/f", "f", "");
    const id = editorId("s1", "/f");
    store.getState().setContent(id, "one");
    const first = store.getState().save(id);
    store.getState().setContent(id, "one two");
    await store.getState().save(id);
    expect(writes).toEqual(["one"]);
    release();
    await first;
    const [e] = store.getState().editors;
    expect([e.saved, e.saving, isDirty(e)]).toEqual(["one", false, true]);
  });

  it("a failed save keeps the text and shows the error until the next edit", async () => {
    const { store } = editors(async () => {
      throw "permission denied";
    });
    store.getState().open("text", "s1", "/root/x", "x", "old");
    const id = editorId("s1", "/root/x");
    store.getState().setContent(id, "new");
    await store.getState().save(id);
    expect(store.getState().editors[0]).toMatchObject({ content: "new", saved: "old", error: "permission denied", saving: false });
    store.getState().setContent(id, "newer");
    expect(store.getState().editors[0].error).toBe("");
    expect(isDirty(store.getState().editors[0])).toBe(true);
  });
});
