import { describe, expect, it } from "vitest";
import { reconnectTerminal, startTerminal, type ReconnectDeps, type StartDeps, type TerminalTabRef } from "./flows";

const mismatch = "host key mismatch for 127.0.0.1:2200: expected SHA256:old, got SHA256:new";

// A scripted back end: each call takes the next outcome of its list (an error text or ok).
function script(outcomes: Record<string, Array<string | null>>, confirmAnswer: boolean) {
  const log: string[] = [];
  const next = (name: string, args: unknown[]) => {
    log.push(`${name}(${args.join(",")})`);
    const o = outcomes[name]?.shift() ?? null;
    return o === null ? Promise.resolve() : Promise.reject(o);
  };
  const deps: StartDeps & ReconnectDeps = {
    setStatus: (id, s) => log.push(`status(${id},${s})`),
    confirmHostKey: async (m) => (log.push(`confirm(${m.host},${m.expected},${m.got})`), confirmAnswer),
    acceptHostKey: (...a) => next("accept", a),
    reconnect: (...a) => next("reconnect", a),
    launchLocal: (...a) => next("launch", a),
    dial: (...a) => next("dial", a),
    closeTab: (id) => log.push(`close(${id})`),
    notice: (t) => log.push(`notice(${t})`),
    openSaved: (...a) => next("open", a),
  };
  return { deps, log };
}

describe("start flow", () => {
  it.each([
    ["local tab starts", { kind: "local", connectionId: "" }, {}, true, ["launch(s)", "status(s,connected)"]],
    ["local launch fails", { kind: "local", connectionId: "" }, { launch: ["no shell"] }, true, ["launch(s)", "notice(no shell)", "close(s)"]],
    ["ssh dial fails", { kind: "ssh", connectionId: "c" }, { dial: ["refused"] }, true, ["dial(s)", "close(s)", "notice(refused)"]],
    ["direct connection with a changed key asks nothing", { kind: "ssh", connectionId: "" }, { dial: [mismatch] }, true, ["dial(s)", "close(s)", `notice(${mismatch})`]],
    [
      "saved connection with a changed key, confirmed",
      { kind: "ssh", connectionId: "c" },
      { dial: [mismatch] },
      true,
      ["dial(s)", "close(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)", "accept(127.0.0.1:2200,SHA256:new)", "open(c)"],
    ],
    ["changed key refused", { kind: "ssh", connectionId: "c" }, { dial: [mismatch] }, false, ["dial(s)", "close(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)"]],
    [
      "accepting fails",
      { kind: "ssh", connectionId: "c" },
      { dial: [mismatch], accept: ["no pending key"] },
      true,
      ["dial(s)", "close(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)", "accept(127.0.0.1:2200,SHA256:new)", "notice(no pending key)"],
    ],
  ])("%s", async (_, tab, outcomes, answer, want) => {
    const { deps, log } = script(outcomes as Record<string, Array<string | null>>, answer);
    await startTerminal({ sessionId: "s", ...tab } as TerminalTabRef, deps);
    expect(log).toEqual(want);
  });
});

describe("reconnect flow", () => {
  it.each([
    ["succeeds", {}, true, null, ["status(s,connecting)", "reconnect(s)", "status(s,connected)"]],
    ["fails", { reconnect: ["dial failed"] }, true, "dial failed", ["status(s,connecting)", "reconnect(s)", "status(s,disconnected)"]],
    ["changed key refused keeps the mismatch text", { reconnect: [mismatch] }, false, mismatch, ["status(s,connecting)", "reconnect(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)", "status(s,disconnected)"]],
    [
      "changed key confirmed reconnects again",
      { reconnect: [mismatch, null] },
      true,
      null,
      ["status(s,connecting)", "reconnect(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)", "accept(127.0.0.1:2200,SHA256:new)", "reconnect(s)", "status(s,connected)"],
    ],
    [
      "accepting fails",
      { reconnect: [mismatch], accept: ["no pending key"] },
      true,
      "no pending key",
      ["status(s,connecting)", "reconnect(s)", "confirm(127.0.0.1:2200,SHA256:old,SHA256:new)", "accept(127.0.0.1:2200,SHA256:new)", "status(s,disconnected)"],
    ],
  ])("%s", async (_, outcomes, answer, wantError, want) => {
    const { deps, log } = script(outcomes as Record<string, Array<string | null>>, answer);
    expect(await reconnectTerminal("s", deps)).toBe(wantError);
    expect(log).toEqual(want);
  });
});
