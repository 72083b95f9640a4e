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

export function visibleEntries(entries: readonly RemoteEntry[], showHidden: boolean): RemoteEntry[] {
  return showHidden ? [...entries] : entries.filter((e) => !e.name.startsWith("."));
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
