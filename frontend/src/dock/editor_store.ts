// The dock's file editors: one per remote file and session, text or image, with the text as
// last read or saved so that unsaved edits show. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { SftpAPI, errorText } from "../services/backend";
import { dockKey, dockStore } from "./dock_store";

export type EditorKind = "text" | "image";

export interface Editor {
  id: string;
  sessionId: string;
  path: string;
  name: string;
  kind: EditorKind;
  content: string;
  saved: string;
  saving: boolean;
  error: string;
}

export interface EditorState {
  editors: Editor[];
  open(kind: EditorKind, sessionId: string, path: string, name: string, content: string): void;
  focus(id: string): void;
  setContent(id: string, text: string): void;
  save(id: string): Promise<void>;
  close(id: string): void;
}

export const editorId = (sessionId: string, path: string) => `${sessionId}:${path}`;

export function isDirty(e: Editor): boolean {
  return e.kind === "text" && e.content !== e.saved;
}

type Write = (sessionId: string, path: string, content: string) => Promise<void>;

export function createEditorStore(write: Write = (s, p, c) => SftpAPI.WriteText(s, p, c), activate = (key: string) => dockStore.getState().activate(key)) {
  return createStore<EditorState>()((set, get) => {
    const change = (id: string, patch: Partial<Editor>) => set({ editors: get().editors.map((e) => (e.id === id ? { ...e, ...patch } : e)) });
    return {
      editors: [],
      open(kind, sessionId, path, name, content) {
        const id = editorId(sessionId, path);
        const found = get().editors.find((e) => e.id === id);
        if (!found) {
          set({ editors: [...get().editors, { id, sessionId, path, name, kind, content, saved: content, saving: false, error: "" }] });
        } else if (found.kind !== kind) {
          change(id, { kind, name, content, saved: content, error: "" });
        }
        activate(dockKey.editor(id));
      },
      focus: (id) => activate(dockKey.editor(id)),
      setContent: (id, content) => change(id, { content, error: "" }),
      async save(id) {
        const e = get().editors.find((x) => x.id === id);
        if (!e || e.saving) return;
        const sent = e.content;
        change(id, { saving: true });
        try {
          await write(e.sessionId, e.path, sent);
          change(id, { saved: sent, saving: false });
        } catch (err) {
          change(id, { error: errorText(err), saving: false });
        }
      },
      close(id) {
        set({ editors: get().editors.filter((e) => e.id !== id) });
      },
    };
  });
}

export const editorStore = createEditorStore();

export function useEditors<T>(select: (s: EditorState) => T): T {
  return useStore(editorStore, select);
}
