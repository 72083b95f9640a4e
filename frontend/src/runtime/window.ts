// Window-level facilities of the page runtime: window buttons, drag regions, file drops,
// the clipboard and opening addresses in the system's browser.
import { post, request } from "./calls";

export function windowMinimise(): void {
  post({ t: "win", op: "minimise" });
}
export function windowToggleMaximise(): void {
  post({ t: "win", op: "toggle-maximise" });
}
export function windowClose(): void {
  post({ t: "win", op: "close" });
}

// Whether the window is maximised, as the desktop host last told (false elsewhere).
let maximised = false;
const maximisedListeners = new Set<() => void>();
export function windowMaximised(): boolean {
  return maximised;
}
export function onWindowMaximised(fn: () => void): () => void {
  maximisedListeners.add(fn);
  return () => maximisedListeners.delete(fn);
}
export function setWindowMaximised(next: boolean): void {
  if (next === maximised) return;
  maximised = next;
  for (const fn of [...maximisedListeners]) fn();
}

// Opens an http, https or mailto address in the system's browser.
export function openUrl(url: string): void {
  post({ t: "open", url });
}

export function clipboardSetText(text: string): void {
  post({ t: "clip-set", text });
}

let clipIds = 0;
export function clipboardGetText(): Promise<string> {
  return request({ t: "clip-get", id: `clip-${++clipIds}` }).then((answer) => String(answer?.r ?? ""));
}

// Whether the page is shown in the desktop window (through WebKit's message handler), whose
// host reads the X primary selection; a browser handles that selection itself.
export function desktopWindow(): boolean {
  return !!(window as any).webkit?.messageHandlers?.quillo;
}

// The X primary selection (what was last selected anywhere), which a middle click pastes.
export function primaryGetText(): Promise<string> {
  return request({ t: "clip-get", id: `clip-${++clipIds}`, sel: "primary" }).then((answer) => String(answer?.r ?? ""));
}

// Tells the desktop host whether the page is dark, so its own widgets (a select's popup,
// file dialogs) are drawn to match; repeated values are not sent again.
let lastScheme: boolean | null = null;
export function setColourScheme(dark: boolean): void {
  if (dark === lastScheme) return;
  lastScheme = dark;
  post({ t: "scheme", dark });
}

// The element a drop at (x, y) belongs to: the nearest one marked data-file-drop-target.
export function dropTargetAt(x: number, y: number): Record<string, string> | null {
  const el = document.elementFromPoint(x, y);
  const target = el?.closest("[data-file-drop-target]");
  if (!target) return null;
  const attrs: Record<string, string> = {};
  for (const a of Array.from(target.attributes)) attrs[a.name] = a.value;
  return attrs;
}

export function answerDrop(id: number, x: number, y: number): void {
  markDropTarget(null);
  post({ t: "drop", id, target: dropTargetAt(x, y) });
}

// The drop target under files being dragged carries data-drop-hover, so it can show that
// the files would land there.
let marked: Element | null = null;
function markDropTarget(el: Element | null): void {
  if (el === marked) return;
  marked?.removeAttribute("data-drop-hover");
  marked = el;
  marked?.setAttribute("data-drop-hover", "");
}

// Elements marked data-drag-region move the window; controls inside them do not.
export function installDragRegions(doc: Document = document): void {
  doc.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const el = e.target as Element | null;
    if (!el?.closest?.("[data-drag-region]")) return;
    if (el.closest("button, input, textarea, select, a, [data-no-drag]")) return;
    e.preventDefault();
    post({ t: "win", op: e.detail === 2 ? "toggle-maximise" : "drag" });
  });
}

// Files dragged over the page are the host's to take (it asks the page where they fell);
// the view itself must never open them. While they hover, their drop target is marked.
export function installFileDropGuard(doc: Document = document): void {
  const isFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes("Files");
  doc.addEventListener("dragover", (e) => {
    if (!isFiles(e)) return;
    e.preventDefault();
    markDropTarget((e.target as Element | null)?.closest?.("[data-file-drop-target]") ?? null);
  });
  doc.addEventListener("dragleave", (e) => {
    // Leaving the page: no element takes the pointer next.
    if (isFiles(e) && e.relatedTarget === null) markDropTarget(null);
  });
  doc.addEventListener("drop", (e) => {
    if (!isFiles(e)) return;
    e.preventDefault();
    markDropTarget(null);
  });
}

