// The query history shared by every workbench: newest first, each text once, at most 50,
// kept in local storage. Anything unreadable there reads as an empty history.
import { readJSON, storageKeys, writeJSON } from "../stores/local_storage";

export const historyLimit = 50;

export function readHistory(): string[] {
  const stored = readJSON(storageKeys.sqlHistory);
  if (!Array.isArray(stored)) return [];
  return stored.filter((e): e is string => typeof e === "string");
}

export function addToHistory(text: string): string[] {
  const entry = text.trim();
  const list = readHistory();
  if (entry === "") return list;
  const next = [entry, ...list.filter((e) => e !== entry)].slice(0, historyLimit);
  writeJSON(storageKeys.sqlHistory, next);
  return next;
}

// A menu entry: the first 80 characters, with an ellipsis when cut.
export function historyLabel(text: string): string {
  const chars = Array.from(text);
  return chars.length > 80 ? chars.slice(0, 80).join("") + "…" : text;
}
