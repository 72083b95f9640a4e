// A text editor on CodeMirror 6 for the SQL editor and the file editors: line numbers,
// undo history, bracket matching, search, the language's highlighting, and key bindings the
// screen adds (Mod-Enter to run, Mod-S to save…). The text is controlled: the editor reports
// every change and takes a new value from its owner without losing the cursor when the
// value is the one it reported. Page thread only.
import { useEffect, useRef } from "react";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection, placeholder as placeholderExt, type KeyBinding } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";

export interface CodeEditorProps {
  value: string;
  onChange(value: string): void;
  // The language support (for example sql() of @codemirror/lang-sql); none for plain text.
  language?: Extension;
  // Bindings tried before the editor's own, for example { key: "Mod-Enter", run: … }; the
  // set of keys is read once, their actions on every press.
  keys?: readonly KeyBinding[];
  readOnly?: boolean;
  placeholder?: string;
  className?: string;
  // Names the editable area for assistive technology and tests.
  label?: string;
  // More extensions, read once (a screen's own search panel, listeners).
  extensions?: readonly Extension[];
  // The editor's view once it is made, and null when it goes.
  onView?(view: EditorView | null): void;
}

const theme = EditorView.theme({
  "&": { height: "100%", backgroundColor: "var(--bg)", color: "var(--text)", fontSize: "13px" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.5" },
  ".cm-gutters": { backgroundColor: "var(--bg-elev)", color: "var(--text-dim)", border: "none" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--accent) 7%, transparent)" },
  ".cm-content": { caretColor: "var(--accent)" },
  "&.cm-focused .cm-cursor": { borderLeftColor: "var(--accent)" },
  "&.cm-focused": { outline: "none" },
  ".cm-selectionBackground, &.cm-focused .cm-selectionBackground": { backgroundColor: "color-mix(in srgb, var(--accent) 30%, transparent)" },
  ".cm-panels": { backgroundColor: "var(--bg-elev)", color: "var(--text)" },
});

// Token colours from the page theme, so both the light and the dark set read well.
const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.operatorKeyword, tags.modifier], color: "var(--accent)", fontWeight: "600" },
  { tag: [tags.string, tags.special(tags.string)], color: "var(--ok)" },
  { tag: [tags.number, tags.bool, tags.null], color: "var(--warn)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--text-dim)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.standard(tags.name)], color: "var(--accent-hover)" },
  { tag: tags.invalid, color: "var(--danger)" },
]);

export function CodeEditor({ value, onChange, language, keys, readOnly, placeholder, className, label, extensions, onView }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  // Callbacks and bindings change on every draw; the editor reads the latest through these.
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const keysRef = useRef(keys);
  keysRef.current = keys;
  const onViewRef = useRef(onView);
  onViewRef.current = onView;
  const languageSlot = useRef(new Compartment());
  const readOnlySlot = useRef(new Compartment());

  useEffect(() => {
    // The screen's bindings come first; each looks up the current props when pressed.
    const screenKeys = keymap.of(
      (keysRef.current ?? []).map((b) => ({
        key: b.key,
        preventDefault: true,
        run: (v: EditorView) => keysRef.current?.find((k) => k.key === b.key)?.run?.(v) ?? false,
      })),
    );
    const state = EditorState.create({
      doc: value,
      extensions: [
        screenKeys,
        ...(extensions ?? []),
        lineNumbers(),
        highlightActiveLine(),
        drawSelection(),
        history(),
        indentOnInput(),
        bracketMatching(),
        search({ top: true }),
        highlightSelectionMatches(),
        syntaxHighlighting(highlight),
        keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
        languageSlot.current.of(language ?? []),
        readOnlySlot.current.of(EditorState.readOnly.of(!!readOnly)),
        placeholder ? placeholderExt(placeholder) : [],
        EditorView.contentAttributes.of({ spellcheck: "false", autocorrect: "off", autocapitalize: "off", ...(label ? { "aria-label": label } : {}) }),
        EditorView.lineWrapping,
        theme,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) onChangeRef.current(u.state.doc.toString());
        }),
      ],
    });
    view.current = new EditorView({ state, parent: host.current! });
    onViewRef.current?.(view.current);
    return () => {
      onViewRef.current?.(null);
      view.current?.destroy();
      view.current = null;
    };
    // The editor is made once; later prop changes go through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === value) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: languageSlot.current.reconfigure(language ?? []) });
  }, [language]);

  useEffect(() => {
    view.current?.dispatch({ effects: readOnlySlot.current.reconfigure(EditorState.readOnly.of(!!readOnly)) });
  }, [readOnly]);

  return <div ref={host} className={`code-editor ${className ?? ""}`} />;
}
