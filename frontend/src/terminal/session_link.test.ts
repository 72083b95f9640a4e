// A session tab's link: which events reach the controller, which ends it reports, and the
// typing queue other screens write through.
import { describe, expect, it } from "vitest";
import { deliverBatch } from "../runtime/events";
import {
  TerminalDisconnected,
  TerminalExit,
  TerminalOutput,
  TerminalReconnected,
  TerminalResponsive,
  TerminalUnresponsive,
} from "../events/names";
import { sessionLink, typeIntoTerminal } from "./session_link";
import type { LinkedTerminal } from "./terminal_controller";

// Records every call the link makes on its terminal, by name.
function recorder() {
  const seen: unknown[] = [];
  const call = (name: string | symbol) => (...args: unknown[]) => Promise.resolve(void seen.push([name, ...args]));
  return { seen, terminal: new Proxy({}, { get: (_, name) => call(name) }) as LinkedTerminal };
}

describe("a session tab's link", () => {
  it.each([
    ["a zero code", { code: 0 }, "[session closed]", { code: 0, message: "" }],
    ["no payload", null, "[session closed]", { code: 0, message: "" }],
    ["a failure code", { code: 2, message: "gone" }, "[session exited code=2]", null],
    ["no code", { message: "lost" }, "[session exited]", null],
  ])("reports only a clean end: %s", (_, data, text, payload) => {
    const { seen, terminal } = recorder();
    const undo = sessionLink("s1").attach(terminal);
    deliverBatch([[TerminalExit("s1"), data]]);
    for (const u of undo) u();
    expect(seen).toEqual([["ended", `\r\n\x1b[33m${text}\x1b[0m\r\n`, payload]]);
  });

  it("passes its own session's events on until detached, and no other session's", () => {
    const { seen, terminal } = recorder();
    const undo = sessionLink("s1").attach(terminal);
    deliverBatch([
      [TerminalOutput("s1"), "a"],
      [TerminalOutput("s2"), "b"],
      [TerminalUnresponsive("s1"), null],
      [TerminalUnresponsive("s2"), null],
      [TerminalResponsive("s1"), null],
      [TerminalDisconnected("s1"), null],
      [TerminalReconnected("s1"), null],
    ]);
    for (const u of undo) u();
    deliverBatch([[TerminalOutput("s1"), "c"]]);
    expect(seen).toEqual([["output", "a"], ["silent", true], ["silent", false], ["disconnected"], ["reconnected"]]);
  });

  it("types through the newest attached terminal; an older one detaching late leaves it in place", async () => {
    const older = recorder();
    const newer = recorder();
    const undoOlder = sessionLink("s3").attach(older.terminal);
    const undoNewer = sessionLink("s3").attach(newer.terminal);
    for (const u of undoOlder) u();
    await typeIntoTerminal("s3", "ls\r");
    for (const u of undoNewer) u();
    expect(older.seen).toEqual([]);
    expect(newer.seen).toEqual([["type", "ls\r"]]);
  });
});
