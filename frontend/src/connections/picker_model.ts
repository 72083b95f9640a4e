// The connection picker's derived lists: tags, filtering and grouping. Pure functions.

import type { SavedConnection } from "./form_model";

export function allTags(connections: readonly SavedConnection[]): string[] {
  const seen = new Set<string>();
  for (const c of connections) {
    for (const t of c.tags ?? []) {
      const tag = t.trim();
      if (tag !== "") seen.add(tag);
    }
  }
  return [...seen];
}

export function filterConnections<C extends SavedConnection>(connections: readonly C[], search: string, tag: string | null): C[] {
  let list = [...connections];
  if (tag !== null) list = list.filter((c) => (c.tags ?? []).some((t) => t.trim() === tag));
  const needle = search.trim().toLowerCase();
  if (needle !== "") {
    list = list.filter((c) =>
      [c.name ?? "", c.host, c.user, `${c.user}@${c.host}`].some((field) => field.toLowerCase().includes(needle)),
    );
  }
  return list;
}

export interface ConnectionGroup<C extends SavedConnection = SavedConnection> {
  name: string; // empty: the ungrouped ones
  connections: C[];
}

export function groupConnections<C extends SavedConnection>(connections: readonly C[]): ConnectionGroup<C>[] {
  const groups = new Map<string, C[]>();
  for (const c of connections) {
    const key = c.group ?? "";
    let list = groups.get(key);
    if (!list) groups.set(key, (list = []));
    list.push(c);
  }
  return [...groups].map(([name, list]) => ({
    name,
    connections: list.sort((a, b) => (a.name ?? "").localeCompare(b.name ?? "")),
  }));
}

// A saved connection on screen: its name, else user@host; its address with the port.
export function connectionName(c: Pick<SavedConnection, "name" | "user" | "host">): string {
  return c.name ? c.name : `${c.user}@${c.host}`;
}

export function connectionAddress(c: Pick<SavedConnection, "user" | "host" | "port">): string {
  return `${c.user}@${c.host}:${c.port === 0 ? 22 : c.port}`;
}
