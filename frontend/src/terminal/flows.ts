// The two flows that move a terminal tab between its statuses: the start once the view has
// subscribed, and the reconnect of an ended session; both ask before trusting a changed
// host key.

import { parseHostKeyMismatch, type HostKeyMismatch } from "../services/errors";
import type { TerminalKind } from "../stores/tab_types";
import type { TermStatus } from "./session_rules";

export interface TerminalTabRef {
  sessionId: string;
  kind: TerminalKind;
  connectionId: string;
}

export interface FlowDeps {
  setStatus(sessionId: string, status: TermStatus): void;
  // A confirmation that only its own buttons close.
  confirmHostKey(mismatch: HostKeyMismatch): Promise<boolean>;
  acceptHostKey(host: string, fingerprint: string): Promise<void>;
}

export interface StartDeps extends FlowDeps {
  launchLocal(sessionId: string): Promise<void>;
  dial(sessionId: string): Promise<void>;
  closeTab(sessionId: string): void;
  notice(text: string): void;
  // Opens the saved connection again as a new session and tab.
  openSaved(connectionId: string): Promise<void>;
}

export interface ReconnectDeps extends FlowDeps {
  reconnect(sessionId: string): Promise<unknown>;
}

const text = (err: unknown) => String(err);

// Asks, then accepts the new key; true when the key is now trusted, an error when accepting failed.
async function trustNewKey(m: HostKeyMismatch, deps: FlowDeps): Promise<boolean> {
  if (!(await deps.confirmHostKey(m))) return false;
  await deps.acceptHostKey(m.host, m.got);
  return true;
}

export async function startTerminal(tab: TerminalTabRef, deps: StartDeps): Promise<void> {
  if (tab.kind === "local") {
    try {
      await deps.launchLocal(tab.sessionId);
      deps.setStatus(tab.sessionId, "connected");
    } catch (err) {
      deps.notice(text(err));
      deps.closeTab(tab.sessionId);
    }
    return;
  }
  try {
    await deps.dial(tab.sessionId);
    deps.setStatus(tab.sessionId, "connected");
    return;
  } catch (err) {
    // The failed dial has already removed the session in the back end.
    deps.closeTab(tab.sessionId);
    const mismatch = parseHostKeyMismatch(text(err));
    // A direct connection is not retried: its changed key is only reported.
    if (!mismatch || tab.connectionId === "") {
      deps.notice(text(err));
      return;
    }
    try {
      if (await trustNewKey(mismatch, deps)) await deps.openSaved(tab.connectionId);
    } catch (again) {
      deps.notice(text(again));
    }
  }
}

// Returns the error text of a failed attempt, or null when the tab is connected again.
export async function reconnectTerminal(sessionId: string, deps: ReconnectDeps): Promise<string | null> {
  deps.setStatus(sessionId, "connecting");
  try {
    await deps.reconnect(sessionId);
    deps.setStatus(sessionId, "connected");
    return null;
  } catch (err) {
    const mismatch = parseHostKeyMismatch(text(err));
    try {
      if (mismatch && (await trustNewKey(mismatch, deps))) {
        await deps.reconnect(sessionId);
        deps.setStatus(sessionId, "connected");
        return null;
      }
      deps.setStatus(sessionId, "disconnected");
      return text(err);
    } catch (again) {
      deps.setStatus(sessionId, "disconnected");
      return text(again);
    }
  }
}
