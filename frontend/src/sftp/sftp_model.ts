// The SFTP panel's rules: size texts, the permission digits, the change-folder line, the
// remembered folders per saved connection, which rows show, and which files preview as
// images. Pure functions apart from the local-storage pair.
import { readJSON, storageKeys, writeJSON } from "../stores/local_storage";
import { shellQuote } from "../session/smart_lines";
import type { RemoteEntry } from "../services/backend";

const KiB = 1024;
const MiB = KiB * 1024;
const GiB = MiB * 1024;

export function sizeText(bytes: number): string {
  if (bytes < KiB) return `${bytes} B`;
  if (bytes < MiB) return `${(bytes / KiB).toFixed(1)} KB`;
  if (bytes < GiB) return `${(bytes / MiB).toFixed(1)} MB`;
  return `${(bytes / GiB).toFixed(2)} GB`;
}

// Three or four octal digits.
export function validMode(text: string): boolean {
  return /^[0-7]{3,4}$/.test(text);
}

// The line typed into the terminal to enter a folder, or null for a folder name holding a
// control character: a name the server chose must never type more into the user's shell.
export function cdLine(folder: string): string | null {
  if (/[\u0000-\u001f\u007f-\u009f]/.test(folder)) return null;
  return `cd ${shellQuote(folder)}\r`;
}

// A remote name or path that is not UTF-8 travels as U+0000 and the base64 of its bytes (the
// back end's form; no POSIX path holds a NUL); the listing then shows its "name" and keeps
// the bytes in "nameBytes". What an operation on an entry sends is its bytes when it has them.
const bytesMark = "\u0000";

export function remoteName(e: Pick<RemoteEntry, "name" | "nameBytes">): string {
  return e.nameBytes ? bytesMark + e.nameBytes : e.name;
}

// A path as the path bar shows it: an encoded one with each byte outside UTF-8 as \xNN.
export function shownPath(path: string): string {
  if (!path.startsWith(bytesMark)) return path;
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(path.slice(1)), (c) => c.charCodeAt(0));
  } catch {
    return path.slice(1);
  }
  const strict = new TextDecoder("utf-8", { fatal: true });
  let out = "";
  for (let i = 0; i < bytes.length; ) {
    // The longest valid sequence at i (UTF-8 runs one to four bytes), else one escaped byte.
    let taken = 0;
    for (let n = Math.min(4, bytes.length - i); n >= 1 && taken === 0; n--) {
      try {
        out += strict.decode(bytes.subarray(i, i + n));
        taken = n;
      } catch {
        // not a whole character: try a shorter run
      }
    }
    if (taken === 0) {
      out += "\\x" + bytes[i].toString(16).padStart(2, "0");
      taken = 1;
    }
    i += taken;
  }
  return out;
}

const imageEndings = [".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".ico", ".avif"];

export function isImageName(name: string): boolean {
  const lower = name.toLowerCase();
  return imageEndings.some((e) => lower.endsWith(e));
}

// The rows below the ".." row: hidden names left out unless asked for.
// The last part of a local path ("/a/b/" gives "b").
export function localBaseName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

// The local paths that would land on an entry of the folder with the same name.
export function clashingUploads(paths: readonly string[], entries: readonly RemoteEntry[]): string[] {
  const taken = new Set(entries.map((e) => e.name));
  return paths.filter((p) => taken.has(localBaseName(p)));
}

// Names as people count: runs of digits compare by their value (file_2 before file_10), the
// rest code unit by code unit; equal values with more leading zeros come later.
export function naturalCompare(a: string, b: string): number {
  return compareParts(naturalParts(a), naturalParts(b));
}

function naturalParts(name: string): string[] {
  return name.match(/\d+|\D+/g) ?? [];
}

function compareParts(pa: string[], pb: string[]): number {
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i];
    const y = pb[i];
    if (x === y) continue;
    if (isDigit(x) && isDigit(y)) {
      const nx = x.replace(/^0+/, "");
      const ny = y.replace(/^0+/, "");
      if (nx.length !== ny.length) return nx.length - ny.length;
      if (nx !== ny) return nx < ny ? -1 : 1;
      return x.length - y.length;
    }
    return x < y ? -1 : 1;
  }
  return pa.length - pb.length;
}

function isDigit(part: string): boolean {
  return part.charCodeAt(0) >= 48 && part.charCodeAt(0) <= 57;
}

// The rows shown: folders first, then files, each in natural order of their names.
export function visibleEntries(entries: readonly RemoteEntry[], showHidden: boolean): RemoteEntry[] {
  const shown = showHidden ? [...entries] : entries.filter((e) => !e.name.startsWith("."));
  // Each name split once, not once per comparison: a folder may hold thousands.
  const keyed = shown.map((e) => ({ e, parts: naturalParts(e.name) }));
  keyed.sort((a, b) => Number(b.e.isDir) - Number(a.e.isDir) || compareParts(a.parts, b.parts));
  return keyed.map((k) => k.e);
}

function rememberedMap(): Record<string, string> {
  const v = readJSON(storageKeys.sftpPaths);
  if (!v || typeof v !== "object" || Array.isArray(v)) return {};
  const out: Record<string, string> = {};
  for (const [k, p] of Object.entries(v as Record<string, unknown>)) if (typeof p === "string") out[k] = p;
  return out;
}

export function rememberedFolder(connectionId: string): string {
  return connectionId === "" ? "" : (rememberedMap()[connectionId] ?? "");
}

// A direct connection (no saved id) remembers nothing.
export function rememberFolder(connectionId: string, folder: string): void {
  if (connectionId === "" || folder === "") return;
  writeJSON(storageKeys.sftpPaths, { ...rememberedMap(), [connectionId]: folder });
}

// The transfer bar's fill (0 to 100) and its text.
export function progressOf(p: { bytes: number; total: number } | null): { percent: number; text: string } {
  if (!p) return { percent: 0, text: "…" };
  const percent = p.total > 0 ? Math.min(100, (p.bytes / p.total) * 100) : 0;
  return { percent, text: `${sizeText(p.bytes)} / ${sizeText(p.total)}` };
}
