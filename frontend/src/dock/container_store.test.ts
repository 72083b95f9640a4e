import { describe, expect, it } from "vitest";
import { deliverBatch } from "../runtime/events";
import { createContainerStore, logLineLimit } from "./container_store";

function containers() {
  const closed: string[] = [];
  const shown: string[] = [];
  const cleared: string[] = [];
  const store = createContainerStore({
    execClose: async (id) => {
      closed.push(`exec ${id}`);
      throw "exec session not found";
    },
    logsClose: async (id) => void closed.push(`logs ${id}`),
    activate: (key) => shown.push(key),
    clearActive: (key) => cleared.push(key),
  });
  return { store, closed, shown, cleared };
}

const log = { logId: "L1", title: "web", containerId: "c1", ownerSessionId: "s1" };

describe("container log views", () => {
  it("a log of 6000 lines keeps the last 5000", () => {
    const { store, shown } = containers();
    store.getState().openLog(log);
    expect(shown).toEqual(["l:L1"]);
    deliverBatch(Array.from({ length: 6000 }, (_, i): [string, unknown] => ["clogs:L1:data", `line ${i}`]));
    const { lines } = store.getState().logs[0];
    expect(lines).toHaveLength(logLineLimit);
    expect([lines[0], lines[lines.length - 1]]).toEqual(["line 1000", "line 5999"]);
  });

  it("an ended stream keeps its lines and hears no more events", () => {
    const { store } = containers();
    store.getState().openLog(log);
    deliverBatch([
      ["clogs:L1:data", "booting"],
      ["clogs:L1:error", "Error: No such container: c1"],
      ["clogs:L1:data", "late"],
      ["clogs:L1:done", ""],
    ]);
    expect(store.getState().logs[0]).toMatchObject({ lines: ["booting"], status: "error", error: "Error: No such container: c1", follow: true });
  });

  it("closing a log stops its stream and forgets it", async () => {
    const { store, closed, cleared } = containers();
    store.getState().openLog(log);
    await store.getState().closeLog("L1");
    deliverBatch([["clogs:L1:data", "after close"]]);
    expect(store.getState().logs).toEqual([]);
    expect(closed).toEqual(["logs L1"]);
    expect(cleared).toEqual(["l:L1"]);
  });
});

describe("container terminals and pulls", () => {
  it("closing a terminal ignores a failed close and removes it", async () => {
    const { store, closed, shown } = containers();
    store.getState().openTerminal({ execId: "x1", title: "web", containerId: "c1", ownerSessionId: "s1" });
    expect(shown).toEqual(["x:x1"]);
    await store.getState().closeTerminal("x1");
    expect(store.getState().terminals).toEqual([]);
    expect(closed).toEqual(["exec x1"]);
  });

  it("a pull moves from pulling to its end and can be removed", () => {
    const { store } = containers();
    store.getState().startPull("p1", "s1", "busybox:1");
    store.getState().setPullLine("p1", "Pulling fs layer");
    store.getState().finishPull("p1", "error", "manifest unknown");
    expect(store.getState().pulls[0]).toMatchObject({ status: "error", error: "manifest unknown", line: "Pulling fs layer" });
    store.getState().removePull("p1");
    expect(store.getState().pulls).toEqual([]);
  });

  it("a pull hears its own events with no panel open, and none after it ends", () => {
    const { store } = containers();
    store.getState().startPull("p1", "s1", "busybox:1");
    store.getState().startPull("p2", "s1", "alpine:3");
    deliverBatch([
      ["image:p1:progress", "Downloading 3/5"],
      ["image:p2:progress", "Waiting"],
      ["image:p1:done", ""],
      ["image:p1:progress", "late"],
      ["image:p1:error", "late error"],
      ["image:p2:error", "manifest unknown"],
    ]);
    expect(store.getState().pulls).toMatchObject([
      { pullId: "p1", status: "done", line: "Downloading 3/5", error: "" },
      { pullId: "p2", status: "error", line: "Waiting", error: "manifest unknown" },
    ]);
  });
});
