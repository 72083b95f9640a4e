// The emulator every terminal of the page draws with (a session's tab, a dock exec view): one
// set of options, wide characters counted as the remote shell counts them, and one way to
// change the look. Page thread only.

import { Terminal, type ITheme } from "@xterm/xterm";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { terminalFontFamily } from "./options";

export interface TerminalLook {
  fontSize: number;
  scrollback: number;
  theme: ITheme;
}

export function createEmulator(look: TerminalLook): Terminal {
  const term = new Terminal({
    fontFamily: terminalFontFamily,
    fontSize: look.fontSize,
    scrollback: look.scrollback,
    // The blink is ours (cursor_blink.ts): the emulator's animation keeps the view's frame clock busy.
    cursorBlink: false,
    scrollOnUserInput: false,
    allowProposedApi: true,
    theme: look.theme,
  });
  // Wide characters (CJK, emoji) take two cells, as the remote shell's wcwidth counts them.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  return term;
}

// Sets what differs; true when the font size did, so the caller fits the emulator to its box again.
export function applyLook(term: Terminal, look: Partial<TerminalLook>): boolean {
  const o = term.options;
  const refit = look.fontSize !== undefined && o.fontSize !== look.fontSize;
  if (refit) o.fontSize = look.fontSize;
  if (look.scrollback !== undefined && o.scrollback !== look.scrollback) o.scrollback = look.scrollback;
  if (look.theme) o.theme = look.theme;
  return refit;
}
