// A CodeMirror 6 text editor as a React component: the document follows `value`, every edit
// reports the whole text, and callers add their own extensions (keys, languages, search).
// Colours come from the page's theme variables, so light and dark follow the theme. Page
// thread only.

import { useEffect, useRef } from "react";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers, placeholder as placeholderText } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";

export interface CodeEditorProps {
  value: string;
  onChange(text: string): void;
  placeholder?: string;
  // Read once, when the editor is made.
  extensions?: Extension[];
  // The editor's view once made, and null when it goes.
  onView?(view: EditorView | null): void;
  className?: string;
}

const pageTheme = EditorView.theme({
  "&": { height: "100%", color: "var(--text)", backgroundColor: "var(--bg)", fontSize: "13px" },
  ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.5" },
  ".cm-content": { caretColor: "var(--accent)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--accent)" },
  "&.cm-focused": { outline: "none" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "color-mix(in srgb, var(--accent) 32%, transparent)" },
  ".cm-gutters": { backgroundColor: "var(--bg-elev)", color: "var(--text-dim)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--accent) 6%, transparent)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--bg-elev-2)" },
  ".cm-searchMatch": { backgroundColor: "color-mix(in srgb, var(--warn) 30%, transparent)" },
  ".cm-searchMatch-selected": { backgroundColor: "color-mix(in srgb, var(--warn) 55%, transparent)" },
  ".cm-panels": { backgroundColor: "var(--bg-elev)", color: "var(--text)", borderColor: "var(--border)" },
});

export function CodeEditor({ value, onChange, placeholder, extensions, onView, className }: CodeEditorProps) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const live = useRef({ onChange, onView });
  live.current = { onChange, onView };

  useEffect(() => {
    const v = new EditorView({
      parent: box.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          history(),
          drawSelection(),
          highlightActiveLine(),
          ...(extensions ?? []),
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          placeholder ? placeholderText(placeholder) : [],
          EditorView.contentAttributes.of({ spellcheck: "false", autocorrect: "off", autocapitalize: "off" }),
          pageTheme,
          EditorView.updateListener.of((u) => {
            if (u.docChanged) live.current.onChange(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    live.current.onView?.(v);
    return () => {
      live.current.onView?.(null);
      v.destroy();
      view.current = null;
    };
  }, []);

  // A value changed from outside (a reload of the file) replaces the document.
  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === value) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  return <div className={`code-editor ${className ?? ""}`} ref={box} />;
}
