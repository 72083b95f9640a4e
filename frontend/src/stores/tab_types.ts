// The tab record shared by the strip, the controller, the restore and every tab's content.

export type TerminalKind = "ssh" | "local";
export type TabKind = TerminalKind | "browser" | "database" | "settings";
export type TabStatus = "connecting" | "connected" | "disconnected";

export const tabKinds: readonly TabKind[] = ["ssh", "local", "browser", "database", "settings"];

export function isTabKind(v: unknown): v is TabKind {
  return typeof v === "string" && (tabKinds as readonly string[]).includes(v);
}

export interface Tab {
  // The back-end session id for terminal tabs, a page-made UUID for browser and database
  // tabs, settingsTabId for the settings tab.
  sessionId: string;
  title: string;
  // The saved connection of an SSH tab; empty for direct connections and other kinds.
  connectionId: string;
  status: TabStatus;
  kind: TabKind;
  url?: string;
  dbSessionId?: string;
  // A terminal whose server has stopped answering its keep-alives (it is not lost yet).
  silent?: boolean;
}

export const settingsTabId = "__settings__";

export type TerminalTab = Tab & { kind: TerminalKind };

export function isTerminal(tab: Tab | undefined | null): tab is TerminalTab {
  return tab?.kind === "ssh" || tab?.kind === "local";
}
