// The home screen's recent list: the most recently updated saved connections.
import type { Connection } from "../services/backend";

export const recentCount = 6;

// A missing or unreadable time counts as the oldest.
function updatedMs(c: Connection): number {
  const ms = Date.parse(c.updatedAt ?? "");
  return Number.isNaN(ms) ? -Infinity : ms;
}

export function recentConnections(all: readonly Connection[], count = recentCount): Connection[] {
  return all
    .map((c, i) => ({ c, i, t: updatedMs(c) }))
    .sort((a, b) => (b.t === a.t ? a.i - b.i : b.t > a.t ? 1 : -1))
    .slice(0, count)
    .map((e) => e.c);
}

