// The workbench's ordering rules, with answers the test releases in the order it wants:
// a slower earlier answer must never replace a newer one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DatabaseView, DBSession, DBTableStructure, type DBQueryResult, type DBViewReport } from "../gen/models";
import type { TreeNode } from "./catalogue";
import { newTabSql } from "./sql_tabs";
import { createWorkbench, type WorkbenchCalls } from "./workbench_store";

interface Pending {
  method: string;
  args: unknown[];
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

// Every call waits until the test answers it, except those given a fixed answer.
function scriptedCalls(fixed: Partial<Record<keyof WorkbenchCalls, (...args: any[]) => unknown>> = {}) {
  const pending: Pending[] = [];
  const log: Array<[string, unknown[]]> = [];
  const api = new Proxy({} as WorkbenchCalls, {
    get: (_t, method: string) => (...args: unknown[]) => {
      log.push([method, args]);
      const answer = fixed[method as keyof WorkbenchCalls];
      if (answer) return Promise.resolve().then(() => answer(...args));
      return new Promise((resolve, reject) => pending.push({ method, args, resolve, reject }));
    },
  });
  const take = (method: string) => {
    const at = pending.findIndex((p) => p.method === method);
    if (at < 0) throw new Error(`no pending ${method}; pending: ${pending.map((p) => p.method).join(", ")}`);
    return pending.splice(at, 1)[0];
  };
  return { api, log, take };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
const table = (label: string, parent = "public"): TreeNode => ({ kind: "table", label, database: "", parent, children: [], loaded: false });
const structure = (t: string) => DBTableStructure.createFrom({ table: t, columns: [{ name: "id", type: "int", nullable: false, isPrimary: true, position: 1 }] });
const rows = (n: number): DBQueryResult => ({ columns: [{ name: "id", type: "int" }], rows: Array.from({ length: n }, (_, i) => [i]), rowsReturned: n });
const connections = [DatabaseView.createFrom({ id: "c1", name: "pg", kind: "postgres" })];

async function openSession(fixed: Parameters<typeof scriptedCalls>[0] = {}) {
  let n = 0;
  const reported: string[] = [];
  const calls = scriptedCalls({
    List: () => connections,
    Open: () => DBSession.createFrom({ id: `s${++n}`, kind: "postgres", name: "pg" }),
    Schemas: () => [{ kind: "", name: "public" }],
    Close: () => undefined,
    ReportView: () => undefined,
    ...fixed,
  });
  const bench = createWorkbench(calls.api, (id) => reported.push(id));
  await bench.loadConnections();
  await bench.choose("c1");
  return { bench, reported, ...calls };
}

describe("request order", () => {
  it("a second selection's structure wins over a slower first answer", async () => {
    const { bench, take } = await openSession();
    void bench.selectTable(table("a"));
    void bench.selectTable(table("b"));
    take("DescribeTable").resolve(structure("a-late"));
    take("DescribeTable").resolve(structure("b"));
    await flush();
    expect(bench.store.getState().structure?.table).toBe("b");
    const tab = bench.store.getState().tabs[0];
    expect(tab.sql).toBe('SELECT * FROM "public"."b" LIMIT 1000;');
  });

  it("running tab 1 then tab 2 drops tab 1's late result, yet ends its running mark", async () => {
    const { bench, take } = await openSession();
    const one = bench.store.getState().tabs[0].id;
    bench.setSql(one, "SELECT 1");
    bench.addTab();
    const two = bench.store.getState().activeTabId;
    bench.setSql(two, "SELECT 2");
    void bench.runTab(one);
    void bench.runTab(two);
    take("Query").resolve(rows(1));
    await flush();
    let s = bench.store.getState();
    expect(s.tabs.find((t) => t.id === one)).toMatchObject({ result: null, running: false });
    expect(s.tabs.find((t) => t.id === two)?.running).toBe(true);
    take("Query").resolve(rows(2));
    await flush();
    s = bench.store.getState();
    expect(s.tabs.find((t) => t.id === two)).toMatchObject({ running: false, result: rows(2) });
  });

  it("opening a table runs it in the active tab and makes the result editable by its key", async () => {
    const { bench, take, log } = await openSession();
    void bench.openTable(table("users"));
    expect(bench.store.getState().tabs[0].running).toBe(true);
    take("DescribeTable").resolve(structure("users"));
    take("Query").resolve(rows(3));
    await flush();
    const tab = bench.store.getState().tabs[0];
    expect(tab.running).toBe(false);
    expect(tab.editable?.table).toBe("users");
    expect(log.find(([m]) => m === "Query")?.[1]).toEqual(["s1", 'SELECT * FROM "public"."users" LIMIT 1000']);
  });
});

describe("sessions", () => {
  it("reconnecting closes the old session and reports the new id to the tab store", async () => {
    const { bench, reported, log } = await openSession();
    await bench.choose("c1");
    expect(reported).toEqual(["s1", "", "s2"]);
    expect(log.filter(([m]) => m === "Close").map(([, a]) => a[0])).toEqual(["s1"]);
    bench.dispose();
    expect(log.filter(([m]) => m === "Close").map(([, a]) => a[0])).toEqual(["s1", "s2"]);
  });

  it("an id not in the list is ignored", async () => {
    const { bench, log } = await openSession();
    await bench.choose("nope");
    expect(log.filter(([m]) => m === "Open")).toHaveLength(1);
  });

  it("a failed open shows its text and ends connecting", async () => {
    const { bench } = await openSession({
      Open: () => {
        throw new Error("password authentication failed");
      },
    });
    expect(bench.store.getState()).toMatchObject({ error: "password authentication failed", connecting: false, sessionId: "" });
  });
});

describe("pushed SQL", () => {
  it("goes into the only, never used tab and runs there", async () => {
    const { bench, take } = await openSession();
    bench.pushSql("SELECT 42", true);
    expect(bench.store.getState().tabs).toHaveLength(1);
    take("Query").resolve(rows(1));
    await flush();
    expect(bench.store.getState().tabs[0]).toMatchObject({ sql: "SELECT 42", result: rows(1) });
  });

  it("opens a new active tab once the first one was used", async () => {
    const { bench } = await openSession();
    bench.setSql(bench.store.getState().tabs[0].id, "SELECT 1");
    bench.pushSql("SELECT 2", false);
    const s = bench.store.getState();
    expect(s.tabs.map((t) => t.sql)).toEqual(["SELECT 1", "SELECT 2"]);
    expect(s.activeTabId).toBe(s.tabs[1].id);
    expect(s.tabs[0].sql).not.toBe(newTabSql);
  });
});

describe("view report", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("is sent 400 ms after the last change, with at most 30 result rows", async () => {
    const { bench, log } = await openSession({ Query: () => rows(31) });
    const tab = bench.store.getState().tabs[0].id;
    const reports = () => log.filter(([m]) => m === "ReportView");
    await vi.advanceTimersByTimeAsync(400);
    const before = reports().length;
    bench.setSql(tab, "SELECT 1");
    await vi.advanceTimersByTimeAsync(300);
    await bench.runTab(tab);
    await vi.advanceTimersByTimeAsync(399);
    expect(reports()).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(reports()).toHaveLength(before + 1);
    const [id, report] = reports()[reports().length - 1][1] as [string, DBViewReport];
    expect(id).toBe("s1");
    expect(report.sql).toBe("SELECT 1");
    expect(report.lastResult?.rows).toHaveLength(30);
    expect(report.lastResult?.truncated).toBe(true);
  });
});
