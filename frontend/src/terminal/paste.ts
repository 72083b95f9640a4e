// Every paste into a terminal (the menu's, the keyboard's, the middle button's) reaches the
// session through the emulator's own paste: line ends become carriage returns and, when the
// program asked for bracketed paste, the text arrives bracketed, so a pasted command waits
// for the user's Enter instead of running at once. The keys are a Linux terminal's:
// Ctrl+Shift+C (and Ctrl+Insert) copy the selection, Ctrl+Shift+V and Shift+Insert paste the
// clipboard, while Ctrl+C alone stays the shell's. In the desktop window a middle click
// pastes the X primary selection (what was last selected), never the clipboard. Page
// thread only.

import type { Terminal } from "@xterm/xterm";
import { desktopWindow, primaryGetText } from "../runtime/window";
import { readClipboard, writeClipboard } from "./clipboard";

export type ClipboardKey = "copy" | "paste" | null;

// What a key press asks of the clipboard; the physical key, so every layout has it.
export function clipboardKey(e: Pick<KeyboardEvent, "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): ClipboardKey {
  if (e.altKey || e.metaKey) return null;
  if (e.ctrlKey && e.shiftKey && e.code === "KeyC") return "copy";
  if (e.ctrlKey && e.shiftKey && e.code === "KeyV") return "paste";
  if (e.ctrlKey && !e.shiftKey && e.code === "Insert") return "copy";
  if (!e.ctrlKey && e.shiftKey && e.code === "Insert") return "paste";
  return null;
}

// The browser's own paste that may follow a middle click we answered ourselves is dropped
// for this long, so the text never lands twice.
const middlePasteQuietMs = 500;

// The bracketed-paste markers a pasted text may carry itself: an end marker inside it would
// close the bracket early and let the rest run as typed. Removed until none is left, since
// taking one out can join the pieces of another.
const pasteMarkers = /\x1b\[20[01]~/g;
export function withoutPasteMarkers(text: string): string {
  for (let next = text.replace(pasteMarkers, ""); next !== text; next = text.replace(pasteMarkers, "")) text = next;
  return text;
}

export class PasteRoad {
  private inPaste = false;
  private quietUntil = 0;
  private readonly releases: Array<() => void> = [];

  // `element` holds the emulator: the browser's paste events inside it are taken here
  // (before the emulator's own handler) so they go the same road as the menu's.
  constructor(
    private readonly term: Terminal,
    element: HTMLElement,
    primary: (() => Promise<string>) | null = desktopWindow() ? primaryGetText : null,
  ) {
    const listen = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void) => {
      element.addEventListener(type, fn, true);
      this.releases.push(() => element.removeEventListener(type, fn, true));
    };
    listen("paste", (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (performance.now() < this.quietUntil) return;
      this.paste(e.clipboardData?.getData("text/plain") ?? "");
    });
    term.attachCustomKeyEventHandler((e) => {
      const key = clipboardKey(e);
      if (key === null) return true;
      // Neither the emulator (which would send Ctrl+Shift+C as ^C) nor the browser acts.
      e.preventDefault();
      if (e.type !== "keydown") return false;
      if (key === "copy") {
        const text = term.getSelection();
        if (text !== "") writeClipboard(text);
      } else {
        void readClipboard().then((text) => this.paste(text));
      }
      return false;
    });
    // Elsewhere the browser pastes its own primary selection through a paste event.
    if (primary) {
      const middle = (e: MouseEvent) => {
        if (e.button !== 1) return;
        e.preventDefault();
        e.stopPropagation();
        this.quietUntil = performance.now() + middlePasteQuietMs;
        if (e.type === "mousedown") {
          term.focus();
          primary().then(
            (text) => this.paste(text),
            () => undefined,
          );
        }
      };
      listen("mousedown", middle);
      listen("mouseup", middle);
      listen("auxclick", middle);
    }
  }

  // True while the emulator hands on the text of a paste (its data event is synchronous).
  get pasting(): boolean {
    return this.inPaste;
  }

  paste(text: string): void {
    const clean = withoutPasteMarkers(text);
    if (clean === "") return;
    this.inPaste = true;
    try {
      this.term.paste(clean);
    } finally {
      this.inPaste = false;
    }
  }

  dispose(): void {
    for (const release of this.releases.splice(0)) release();
  }
}
