// Fitting an emulator to its box. A box without a size (hidden, or in a collapsed dock)
// cannot be fitted, so its size is reported once it becomes visible. Page thread only.
import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import { sizeToReport, type TermSize } from "./session_rules";

// Fits the emulator and gives the size to report, or null when there is none new.
export function fitToBox(element: HTMLElement, fit: FitAddon, term: Terminal, last: TermSize): TermSize | null {
  if (element.clientWidth === 0 || element.clientHeight === 0) return null;
  try {
    fit.fit();
  } catch {
    return null;
  }
  return sizeToReport({ cols: term.cols, rows: term.rows }, last);
}
