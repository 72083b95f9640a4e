// What the headless host tells its page beside calls and events: whether this page holds
// the host (one page at a time), the dialogs it asks the page to show, and the files it
// offers as downloads. Inside the desktop window none of this happens. Page thread only.

export type HostStatus =
  // Connecting, or holding the host.
  | "ok"
  // The address lacks the host's token (or has a wrong one).
  | "needs-token"
  // Another page holds the host; this one may take over.
  | "busy"
  // Another page took the host over from this one.
  | "taken"
  // The socket is gone: nothing reaches the host until it comes back.
  | "lost";

export interface HostDialog {
  id: number;
  kind: "open-file" | "open-files" | "open-folder";
  title: string;
  filters: Array<{ name: string; pattern: string }>;
}

let status: HostStatus = "ok";
// Whether the host, when this page last got it, still held what the page had opened.
let resumed = false;
const statusListeners = new Set<(s: HostStatus) => void>();
let dialogHandler: ((d: HostDialog) => void) | null = null;
let link: { post(msg: Record<string, unknown>): void; token(): string } | null = null;

export function hostStatus(): HostStatus {
  return status;
}

export function onHostStatus(fn: (s: HostStatus) => void): () => void {
  statusListeners.add(fn);
  return () => statusListeners.delete(fn);
}

// True when the host gave the page back after a blip with its sessions kept; false when it
// started the page afresh (its sessions, if it had any, are gone).
export function hostResumed(): boolean {
  return resumed;
}

export function setHostResumed(kept: boolean): void {
  resumed = kept;
}

export function setHostStatus(next: HostStatus): void {
  if (next === status) return;
  status = next;
  for (const fn of [...statusListeners]) fn(next);
}

// The page's dialog screen registers here; a dialog asked with none registered is cancelled.
export function onHostDialog(fn: ((d: HostDialog) => void) | null): void {
  dialogHandler = fn;
}

export function setHostLink(l: typeof link): void {
  link = l;
}

export function askedDialog(d: HostDialog): void {
  if (dialogHandler) dialogHandler(d);
  else answerHostDialog(d.id, { ok: false });
}

export function answerHostDialog(id: number, answer: { ok: boolean; path?: string }): void {
  link?.post({ t: "dialog-ret", id, ...answer });
}

// Sends one chosen file's bytes for open dialog `id`; the host keeps a private copy.
// `progress` hears the bytes sent so far (fetch tells nothing of an upload's progress);
// `signal` stops the upload.
export function uploadForDialog(
  id: number,
  file: File,
  progress?: (sent: number, total: number) => void,
  signal?: AbortSignal,
): Promise<void> {
  const q = new URLSearchParams({ token: link?.token() ?? "", id: String(id), name: file.name });
  return new Promise((resolve, reject) => {
    const req = new XMLHttpRequest();
    signal?.addEventListener("abort", () => req.abort());
    req.onabort = () => reject(new Error(`upload of ${file.name}: cancelled`));
    req.open("POST", `/_quillo/upload?${q}`);
    req.upload.onprogress = (e) => progress?.(e.loaded, e.lengthComputable ? e.total : file.size);
    req.onload = () =>
      req.status >= 200 && req.status < 300 ? resolve() : reject(new Error(`upload of ${file.name}: ${req.status} ${req.responseText}`));
    req.onerror = () => reject(new Error(`upload of ${file.name}: the connection to the host failed`));
    req.send(file);
  });
}

export function takeOver(): void {
  link?.post({ t: "take-over" });
}

// Saves the file the host offers through the browser's own download.
export function download(id: number, name: string): void {
  const q = new URLSearchParams({ token: link?.token() ?? "", id: String(id) });
  const a = document.createElement("a");
  a.href = `/_quillo/download?${q}`;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
}
