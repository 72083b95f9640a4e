// The dock's tab list: editors, container terminals, log views, then split sessions, each
// group in opening order, with each tab's title, status dot and owner (the session of the
// terminal tab that opened it). Pure functions.
import { dockKey, type SplitSession } from "./dock_store";
import { isDirty, type Editor } from "./editor_store";
import type { ContainerTerminal, LogView } from "./container_store";

export type DockDot = "dirty" | "connected" | "disconnected" | "none";

export type DockTab =
  | { kind: "editor"; key: string; owner: string; title: string; dot: DockDot; editor: Editor }
  | { kind: "exec"; key: string; owner: string; title: string; dot: DockDot; terminal: ContainerTerminal }
  | { kind: "log"; key: string; owner: string; title: string; dot: DockDot; log: LogView }
  | { kind: "split"; key: string; owner: string; title: string; dot: DockDot; session: SplitSession };

export function dockTabs(editors: Editor[], terminals: ContainerTerminal[], logs: LogView[], sessions: SplitSession[]): DockTab[] {
  return [
    ...editors.map((e): DockTab => ({ kind: "editor", key: dockKey.editor(e.id), owner: e.sessionId, title: e.name, dot: isDirty(e) ? "dirty" : "none", editor: e })),
    ...terminals.map((x): DockTab => ({ kind: "exec", key: dockKey.exec(x.execId), owner: x.ownerSessionId, title: x.title, dot: "connected", terminal: x })),
    ...logs.map((l): DockTab => ({ kind: "log", key: dockKey.log(l.logId), owner: l.ownerSessionId, title: l.title, dot: l.status === "streaming" ? "connected" : "disconnected", log: l })),
    ...sessions.map((s): DockTab => ({ kind: "split", key: dockKey.split(s.key), owner: s.ownerSessionId, title: s.title, dot: "connected", session: s })),
  ];
}

// The shown tab: the active one, else the one the owner showed last, else the first.
export function shownTab(tabs: DockTab[], active: string | null, last?: string): DockTab | undefined {
  return tabs.find((t) => t.key === active) ?? tabs.find((t) => t.key === last) ?? tabs[0];
}

// The tabs a terminal tab shows: those it opened. With no terminal tab (none is open) there
// is no owner to keep apart, and every tab shows.
export function ownedBy(tabs: DockTab[], owner: string | undefined): DockTab[] {
  return owner === undefined ? tabs : tabs.filter((t) => t.owner === owner);
}

// A save error as the toolbar shows it: at most 60 characters, then "…".
export function shortError(text: string): string {
  return text.length > 60 ? `${text.slice(0, 60)}…` : text;
}
