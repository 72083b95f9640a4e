// Every paste into a terminal (the menu's, the keyboard's, the middle button's) reaches the
// session through the emulator's own paste: line ends become carriage returns and, when the
// program asked for bracketed paste, the text arrives bracketed, so a pasted command waits
// for the user's Enter instead of running at once. Page thread only.

import type { Terminal } from "@xterm/xterm";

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
  private readonly release: () => void;

  // `element` holds the emulator: the browser's paste events inside it are taken here
  // (before the emulator's own handler) so they go the same road as the menu's.
  constructor(
    private readonly term: Terminal,
    element: HTMLElement,
  ) {
    const onPaste = (e: ClipboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      this.paste(e.clipboardData?.getData("text/plain") ?? "");
    };
    element.addEventListener("paste", onPaste, true);
    this.release = () => element.removeEventListener("paste", onPaste, true);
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
    this.release();
  }
}
