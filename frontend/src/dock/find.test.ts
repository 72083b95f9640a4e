import { afterEach, describe, expect, it } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { findNext, findPrevious, replaceAll, replaceNext, search, setSearchQuery } from "@codemirror/search";
import { countMatches, findQuery, type FindOptions } from "./text_editor";

// Destroyed after each test: a live view measures its text in a later frame, which jsdom
// cannot do.
const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

function editor(doc: string, o: FindOptions, cursor = 0) {
  const view = new EditorView({ state: EditorState.create({ doc, selection: { anchor: cursor }, extensions: [search()] }) });
  views.push(view);
  view.dispatch({ effects: setSearchQuery.of(findQuery(o)) });
  return view;
}

const opts = (search: string, replace = "", matchCase = false): FindOptions => ({ search, replace, matchCase });
const selected = (v: EditorView) => [v.state.selection.main.from, v.state.selection.main.to];

describe("editor find and replace", () => {
  it.each([
    ["a.b axb a.b", opts("a.b"), 2],
    ["aaaa", opts("aa"), 2],
    ["Log log LOG", opts("log"), 3],
    ["Log log LOG", opts("log", "", true), 1],
    ["x\\ny", opts("\\n"), 1],
    ["nothing here", opts("zz"), 0],
  ])("%j holds %j %d times", (doc, o, n) => expect(countMatches(editor(doc, o), findQuery(o))).toBe(n));

  it("replace all takes search and replacement literally", () => {
    const v = editor("a.b axb a.b $1", opts("a.b", "$&-\\n"));
    replaceAll(v);
    expect(v.state.doc.toString()).toBe("$&-\\n axb $&-\\n $1");
  });

  it("replace all with nothing found leaves the text alone", () => {
    const v = editor("same text", opts("other", "x"));
    replaceAll(v);
    expect(v.state.doc.toString()).toBe("same text");
  });

  it("next and previous wrap around the text", () => {
    const v = editor("one two one", opts("one"), 5);
    findNext(v);
    expect(selected(v)).toEqual([8, 11]);
    findNext(v);
    expect(selected(v)).toEqual([0, 3]);
    findPrevious(v);
    expect(selected(v)).toEqual([8, 11]);
  });

  it("replace changes the selected match and moves to the next", () => {
    const v = editor("cat cat dog", opts("cat", "cow"));
    findNext(v);
    replaceNext(v);
    expect(v.state.doc.toString()).toBe("cow cat dog");
    expect(v.state.sliceDoc(v.state.selection.main.from, v.state.selection.main.to)).toBe("cat");
  });
});
