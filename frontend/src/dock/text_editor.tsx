// A dock tab's text editor: CodeMirror with our find bar (search, replace, match case) in
// its search panel, Ctrl/Cmd+S to save, +F to find, +H to replace. Matching is literal, so
// "a.b" finds only "a.b". Edits stay in the page until a save.

import { useMemo, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { Prec } from "@codemirror/state";
import { EditorView, keymap, type KeyBinding } from "@codemirror/view";
import {
  SearchQuery,
  closeSearchPanel,
  findNext,
  findPrevious,
  openSearchPanel,
  replaceAll,
  replaceNext,
  search,
  searchPanelOpen,
  setSearchQuery,
} from "@codemirror/search";
import { useTranslate } from "../i18n/use_translate";
import { CodeEditor } from "../ui/code_editor";
import { ArrowDownIcon, ArrowUpIcon, CaretIcon, CloseIcon } from "../ui/icons";
import { editorStore, type Editor } from "./editor_store";

export interface FindOptions {
  search: string;
  replace: string;
  matchCase: boolean;
}

export function findQuery(o: FindOptions): SearchQuery {
  return new SearchQuery({ search: o.search, replace: o.replace, caseSensitive: o.matchCase, literal: true });
}

// Non-overlapping occurrences of the query in the document.
export function countMatches(view: EditorView, query: SearchQuery): number {
  if (!query.valid) return 0;
  let n = 0;
  const cursor = query.getCursor(view.state);
  while (!cursor.next().done) n++;
  return n;
}

// The selection as search text, when it is one line.
function selectedText(view: EditorView): string {
  const { from, to } = view.state.selection.main;
  const text = view.state.sliceDoc(from, to);
  return text !== "" && !/[\r\n]/.test(text) ? text : "";
}

interface FindBarProps {
  view: EditorView;
  options: FindOptions;
  showReplace: boolean;
  searchField: RefObject<HTMLInputElement | null>;
  onOptions(o: FindOptions): void;
  onToggleReplace(): void;
  onClose(): void;
}

function FindBar({ view, options, showReplace, searchField, onOptions, onToggleReplace, onClose }: FindBarProps) {
  const t = useTranslate();
  const query = findQuery(options);
  const count = options.search !== "" ? countMatches(view, query) : 0;
  const run = (command: (v: EditorView) => boolean) => {
    command(view);
    view.focus();
  };
  return (
    <div className="editor-find" onKeyDown={(e) => e.stopPropagation()}>
      <div className="editor-find-row">
        <button className="icon-btn small" title={t("editor.toggleReplace")} aria-expanded={showReplace} onClick={onToggleReplace}>
          <CaretIcon open={showReplace} />
        </button>
        <input
          ref={searchField}
          className="input small editor-find-input"
          placeholder={t("editor.findPlaceholder")}
          value={options.search}
          spellCheck={false}
          onChange={(e) => onOptions({ ...options, search: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              run(e.shiftKey ? findPrevious : findNext);
            } else if (e.key === "Escape") {
              e.preventDefault();
              onClose();
            }
          }}
        />
        {options.search !== "" && <span className={`editor-find-count${count === 0 ? " none" : ""}`}>{count}</span>}
        <button
          className={`icon-btn small${options.matchCase ? " active" : ""}`}
          title={t("editor.matchCase")}
          aria-pressed={options.matchCase}
          onClick={() => onOptions({ ...options, matchCase: !options.matchCase })}
        >
          Aa
        </button>
        <button className="icon-btn small" title={t("editor.findPrev")} onClick={() => run(findPrevious)}>
          <ArrowUpIcon />
        </button>
        <button className="icon-btn small" title={t("editor.findNext")} onClick={() => run(findNext)}>
          <ArrowDownIcon />
        </button>
        <button className="icon-btn small" title={t("editor.closeFind")} onClick={onClose}>
          <CloseIcon size={10} />
        </button>
      </div>
      {showReplace && (
        <div className="editor-find-row replace">
          <input
            className="input small editor-find-input"
            placeholder={t("editor.replacePlaceholder")}
            value={options.replace}
            spellCheck={false}
            onChange={(e) => onOptions({ ...options, replace: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                run(replaceNext);
              } else if (e.key === "Escape") {
                e.preventDefault();
                onClose();
              }
            }}
          />
          <button className="btn small" onClick={() => run(replaceNext)}>
            {t("editor.replace")}
          </button>
          <button className="btn small" onClick={() => run(replaceAll)}>
            {t("editor.replaceAll")}
          </button>
        </div>
      )}
    </div>
  );
}

export function TextEditor({ editor }: { editor: Editor }) {
  const t = useTranslate();
  const [view, setView] = useState<EditorView | null>(null);
  const [panel, setPanel] = useState<HTMLElement | null>(null);
  const [options, setOptions] = useState<FindOptions>({ search: "", replace: "", matchCase: false });
  const [showReplace, setShowReplace] = useState(false);
  // Bumped on every edit, so the find bar's match count follows the text.
  const [, setVersion] = useState(0);
  const searchField = useRef<HTMLInputElement>(null);
  const live = useRef({ id: editor.id, options });
  live.current = { id: editor.id, options };

  const applyOptions = (v: EditorView, o: FindOptions) => {
    setOptions(o);
    v.dispatch({ effects: setSearchQuery.of(findQuery(o)) });
  };

  const openFind = (v: EditorView, withReplace: boolean) => {
    const picked = selectedText(v);
    const o = picked !== "" ? { ...live.current.options, search: picked } : live.current.options;
    if (withReplace) setShowReplace(true);
    openSearchPanel(v);
    applyOptions(v, o);
    requestAnimationFrame(() => {
      searchField.current?.focus();
      searchField.current?.select();
    });
    return true;
  };

  const keys: KeyBinding[] = [
    { key: "Mod-s", run: () => (void editorStore.getState().save(live.current.id), true) },
    { key: "Mod-f", run: (v) => openFind(v, false) },
    { key: "Mod-h", run: (v) => openFind(v, true) },
  ];

  // Our find bar lives in the editor's search panel, so matches are marked while it is open.
  const extensions = useMemo(
    () => [
      search({
        top: true,
        createPanel: () => {
          const dom = document.createElement("div");
          dom.className = "editor-find-host";
          return { dom, mount: () => setPanel(dom), destroy: () => setPanel(null) };
        },
      }),
      Prec.highest(keymap.of([{ key: "Escape", run: (v) => searchPanelOpen(v.state) && closeSearchPanel(v) }])),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) setVersion((n) => n + 1);
      }),
    ],
    [],
  );

  const close = () => {
    if (!view) return;
    closeSearchPanel(view);
    view.focus();
  };

  return (
    <div className="dock-editor" data-editor-id={editor.id}>
      <CodeEditor
        value={editor.content}
        onChange={(text) => editorStore.getState().setContent(editor.id, text)}
        placeholder={t("editor.empty")}
        keys={keys}
        extensions={extensions}
        onView={setView}
        label={editor.name}
      />
      {view &&
        panel &&
        createPortal(
          <FindBar
            view={view}
            options={options}
            showReplace={showReplace}
            searchField={searchField}
            onOptions={(o) => applyOptions(view, o)}
            onToggleReplace={() => setShowReplace((s) => !s)}
            onClose={close}
          />,
          panel,
        )}
    </div>
  );
}
