// The connections page's list: filtered by name, host, user or group, grouped with the
// ungrouped ones first and the others in locale order, the store's order kept inside a
// group. And the smart-command editor's list edits. Pure functions.
import type { Connection, SmartCommand } from "../services/backend";
import { normaliseCommand } from "../session/smart_lines";

export function filterForSettings(connections: readonly Connection[], filter: string): Connection[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...connections];
  return connections.filter((c) => [c.name, c.host, c.user, c.group ?? ""].some((f) => (f ?? "").toLowerCase().includes(needle)));
}

export function groupForSettings(connections: readonly Connection[]): Array<{ name: string; connections: Connection[] }> {
  const groups = new Map<string, Connection[]>();
  for (const c of connections) {
    const key = c.group ?? "";
    let list = groups.get(key);
    if (!list) groups.set(key, (list = []));
    list.push(c);
  }
  return [...groups]
    .sort(([a], [b]) => (a === "" ? -1 : b === "" ? 1 : a.localeCompare(b)))
    .map(([name, list]) => ({ name, connections: list }));
}

// The user's commands of the store as the editor holds them.
export function editableCommands(stored: readonly SmartCommand[]): SmartCommand[] {
  return stored
    .filter((c) => !c.builtin)
    .map((c) => ({ id: c.id, name: c.name ?? "", command: c.command, dirs: (c.dirs ?? []).map((d) => ({ path: d.path, kind: d.kind })), background: c.background ?? false }));
}

export function addDir(list: readonly SmartCommand[], id: string, path: string): SmartCommand[] {
  const p = path.trim();
  return list.map((c) => (c.id !== id || p === "" || (c.dirs ?? []).some((d) => d.path === p) ? c : { ...c, dirs: [...(c.dirs ?? []), { path: p, kind: "local" }] }));
}

export function moveCommand(list: readonly SmartCommand[], from: string, to: string): SmartCommand[] {
  const i = list.findIndex((c) => c.id === from);
  const j = list.findIndex((c) => c.id === to);
  if (i < 0 || j < 0 || i === j) return [...list];
  const next = [...list];
  const [moved] = next.splice(i, 1);
  next.splice(j, 0, moved);
  return next;
}

// Text pasted into a command field: a multi-line paste becomes one line.
export function pasteCommand(current: string, start: number, end: number, pasted: string): string | null {
  if (!/[\r\n]/.test(pasted)) return null;
  return current.slice(0, start) + normaliseCommand(pasted) + current.slice(end);
}
