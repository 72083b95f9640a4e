// The back end of a dock exec terminal (a container shell or a split session): keystrokes and
// sizes through the container service, "exec:<id>:…" events in. Page thread only.

import { subscribe } from "../runtime/events";
import { ConnectionsAPI, ContainersAPI, SessionsAPI } from "../services/backend";
import { ExecExit, ExecOutput } from "../events/names";
import { exitPayloadOf } from "../terminal/session_rules";
import type { TerminalLink } from "../terminal/terminal_controller";

export const execExitLine = "\r\n\x1b[33m[container shell exited]\x1b[0m\r\n";

export function execLink(execId: string): TerminalLink {
  return {
    write: (text) => ContainersAPI.ExecWrite(execId, text),
    resize: (cols, rows) => ContainersAPI.ExecResize(execId, cols, rows),
    ackOutput: (bytes) => SessionsAPI.AckOutput(execId, bytes),
    storedPassword: (connectionId) => ConnectionsAPI.GetStoredPassword(connectionId),
    attach: (terminal) => [
      subscribe(ExecOutput(execId), (data) => terminal.output(data)),
      // Every end is reported, a missing payload as a failed one.
      subscribe(ExecExit(execId), (data) =>
        terminal.ended(execExitLine, data === null || data === undefined ? { code: -1, message: "" } : exitPayloadOf(data).payload),
      ),
    ],
  };
}
