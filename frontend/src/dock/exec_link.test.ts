// A dock exec terminal's link: every end is reported, and its events are its own.
import { describe, expect, it } from "vitest";
import { deliverBatch } from "../runtime/events";
import { ExecExit, ExecOutput, TerminalExit, TerminalOutput } from "../events/names";
import type { LinkedTerminal } from "../terminal/terminal_controller";
import { execExitLine, execLink } from "./exec_link";

// Records every call the link makes on its terminal, by name.
function recorder() {
  const seen: unknown[] = [];
  const call = (name: string | symbol) => (...args: unknown[]) => Promise.resolve(void seen.push([name, ...args]));
  return { seen, terminal: new Proxy({}, { get: (_, name) => call(name) }) as LinkedTerminal };
}

describe("a dock exec terminal's link", () => {
  it.each([
    ["a zero code", { code: 0 }, { code: 0, message: "" }],
    ["a failure code", { code: 137, message: "killed" }, { code: 137, message: "killed" }],
    ["no payload, as a failure", null, { code: -1, message: "" }],
  ])("reports every end: %s", (_, data, payload) => {
    const { seen, terminal } = recorder();
    const undo = execLink("e1").attach(terminal);
    deliverBatch([[ExecExit("e1"), data]]);
    for (const u of undo) u();
    expect(seen).toEqual([["ended", execExitLine, payload]]);
  });

  it("takes the exec stream's output, not a session's of the same id", () => {
    const { seen, terminal } = recorder();
    const undo = execLink("e2").attach(terminal);
    deliverBatch([
      [ExecOutput("e2"), "a"],
      [TerminalOutput("e2"), "b"],
      [TerminalExit("e2"), { code: 0 }],
    ]);
    for (const u of undo) u();
    deliverBatch([[ExecOutput("e2"), "c"]]);
    expect(seen).toEqual([["output", "a"]]);
  });
});
