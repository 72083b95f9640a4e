// The back end of a session tab's terminal (SSH or local): keystrokes, sizes and
// acknowledgements through the sessions service, "term:<id>:…" events in. Page thread only.

import { subscribe } from "../runtime/events";
import { ConnectionsAPI, SessionsAPI } from "../services/backend";
import {
  TerminalDisconnected,
  TerminalExit,
  TerminalOutput,
  TerminalReconnected,
  TerminalResponsive,
  TerminalUnresponsive,
} from "../events/names";
import { exitLine, exitPayloadOf, isCleanExit } from "./session_rules";
import type { LinkedTerminal, TerminalLink } from "./terminal_controller";

// The attached terminals by session id, so other screens can type into a terminal through its
// one-write-at-a-time queue instead of beside it.
const typists = new Map<string, LinkedTerminal>();

// Types `text` into the terminal of `sessionId` after what was typed before it; resolves or
// rejects with the write that carried it. With no emulator showing that session there is no
// queue to keep, and the text goes straight to the back end.
export function typeIntoTerminal(sessionId: string, text: string): Promise<void> {
  return typists.get(sessionId)?.type(text) ?? SessionsAPI.WriteInput(sessionId, text);
}

export function sessionLink(sessionId: string): TerminalLink {
  return {
    write: (text) => SessionsAPI.WriteInput(sessionId, text),
    resize: (cols, rows) => SessionsAPI.Resize(sessionId, cols, rows),
    ackOutput: (bytes) => SessionsAPI.AckOutput(sessionId, bytes),
    storedPassword: (connectionId) => ConnectionsAPI.GetStoredPassword(connectionId),
    attach: (terminal) => {
      typists.set(sessionId, terminal);
      return [
        subscribe(TerminalOutput(sessionId), (data) => terminal.output(data)),
        // Only a clean end closes the tab; any other leaves its last output readable.
        subscribe(TerminalExit(sessionId), (data) =>
          terminal.ended(exitLine(data), isCleanExit(data) ? exitPayloadOf(data).payload : null),
        ),
        subscribe(TerminalDisconnected(sessionId), () => terminal.disconnected()),
        subscribe(TerminalReconnected(sessionId), () => terminal.reconnected()),
        subscribe(TerminalUnresponsive(sessionId), () => terminal.silent(true)),
        subscribe(TerminalResponsive(sessionId), () => terminal.silent(false)),
        () => {
          if (typists.get(sessionId) === terminal) typists.delete(sessionId);
        },
      ];
    },
  };
}
