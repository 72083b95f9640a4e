// The dock's tab list: editors, container terminals, log views, then split sessions, each
// group in opening order, with each tab's title and status dot. Pure functions.
import { dockKey, type SplitSession } from "./dock_store";
import { isDirty, type Editor } from "./editor_store";
import type { ContainerTerminal, LogView } from "./container_store";

export type DockDot = "dirty" | "connected" | "disconnected" | "none";

export type DockTab =
  | { kind: "editor"; key: string; title: string; dot: DockDot; editor: Editor }
  | { kind: "exec"; key: string; title: string; dot: DockDot; terminal: ContainerTerminal }
  | { kind: "log"; key: string; title: string; dot: DockDot; log: LogView }
  | { kind: "split"; key: string; title: string; dot: DockDot; session: SplitSession };

export function dockTabs(editors: Editor[], terminals: ContainerTerminal[], logs: LogView[], sessions: SplitSession[]): DockTab[] {
  return [
    ...editors.map((e): DockTab => ({ kind: "editor", key: dockKey.editor(e.id), title: e.name, dot: isDirty(e) ? "dirty" : "none", editor: e })),
    ...terminals.map((x): DockTab => ({ kind: "exec", key: dockKey.exec(x.execId), title: x.title, dot: "connected", terminal: x })),
    ...logs.map((l): DockTab => ({ kind: "log", key: dockKey.log(l.logId), title: l.title, dot: l.status === "streaming" ? "connected" : "disconnected", log: l })),
    ...sessions.map((s): DockTab => ({ kind: "split", key: dockKey.split(s.key), title: s.title, dot: "connected", session: s })),
  ];
}

// The shown tab: the active one, else the first.
export function shownTab(tabs: DockTab[], active: string | null): DockTab | undefined {
  return tabs.find((t) => t.key === active) ?? tabs[0];
}

// A save error as the toolbar shows it: at most 60 characters, then "…".
export function shortError(text: string): string {
  return text.length > 60 ? `${text.slice(0, 60)}…` : text;
}
