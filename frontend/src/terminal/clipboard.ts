// The clipboard through the desktop framework, with the web view's own as the fallback.

import { clipboardGetText, clipboardSetText } from "../runtime";

// The framework's set has no answer, so the web view's clipboard is written as well where
// the page may use it; its refusal is ignored.
export function writeClipboard(text: string): void {
  clipboardSetText(text);
  navigator.clipboard?.writeText(text).catch(() => undefined);
}

// The empty text when neither clipboard can be read.
export function readClipboard(): Promise<string> {
  return clipboardGetText()
    .catch(() => navigator.clipboard.readText())
    .catch(() => "");
}
