// The shared confirmation and one-line text prompt: one at a time, each a promise of the
// answer. Opening another settles the one shown as cancelled. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface DialogOptions {
  // Only the buttons close it: Escape and a click beside it do nothing.
  strict?: boolean;
  // Text shown as it stands (a command to run) in a scrolling block under the message.
  detail?: string;
  // The focus starts on Cancel, so Enter does not run what the dialog asks about.
  cancelFirst?: boolean;
}

export type Dialog =
  | { kind: "confirm"; message: string; detail?: string; cancelFirst: boolean; strict: boolean; resolve(ok: boolean): void }
  | { kind: "prompt"; message: string; defaultText: string; strict: boolean; resolve(text: string | null): void };

export interface DialogState {
  dialog: Dialog | null;
}

export const dialogStore = createStore<DialogState>()(() => ({ dialog: null }));

export function useDialog(): Dialog | null {
  return useStore(dialogStore, (s) => s.dialog);
}

function cancelShown(): void {
  const shown = dialogStore.getState().dialog;
  if (!shown) return;
  dialogStore.setState({ dialog: null });
  if (shown.kind === "confirm") shown.resolve(false);
  else shown.resolve(null);
}

export function confirmDialog(message: string, options: DialogOptions = {}): Promise<boolean> {
  cancelShown();
  return new Promise((resolve) => {
    dialogStore.setState({
      dialog: {
        kind: "confirm",
        message,
        detail: options.detail,
        cancelFirst: !!options.cancelFirst,
        strict: !!options.strict,
        resolve: (ok) => {
          dialogStore.setState({ dialog: null });
          resolve(ok);
        },
      },
    });
  });
}

export function promptDialog(message: string, defaultText = "", options: DialogOptions = {}): Promise<string | null> {
  cancelShown();
  return new Promise((resolve) => {
    dialogStore.setState({
      dialog: {
        kind: "prompt",
        message,
        defaultText,
        strict: !!options.strict,
        resolve: (text) => {
          dialogStore.setState({ dialog: null });
          resolve(text);
        },
      },
    });
  });
}
