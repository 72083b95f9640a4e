// The workbench's ordering rules, with answers the test releases in the order it wants:
// a slower earlier answer must never replace a newer one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DatabaseView, DBSession, DBTableStructure, type DBQueryResult, type DBViewReport } from "../gen/models";
import { setLanguage } from "../i18n/translate";
import type { TreeNode } from "./catalogue";
import { editableFor, newTabSql } from "./sql_tabs";
import { createWorkbench, type WorkbenchCalls } from "./workbench_store";

interface Pending {
  method: string;
  args: unknown[];
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

// Every call waits until the test answers it, except those given a fixed answer. A
// cancellable call is logged and answered under its plain name; its cancel is logged as
// "cancel <name>" and rejects it as the runtime does.
function scriptedCalls(fixed: Partial<Record<keyof WorkbenchCalls, (...args: any[]) => unknown>> = {}) {
  const pending: Pending[] = [];
  const log: Array<[string, unknown[]]> = [];
  const answer = (method: string, args: unknown[]) => {
    log.push([method, args]);
    const fixedAnswer = fixed[method as keyof WorkbenchCalls];
    if (fixedAnswer) return Promise.resolve().then(() => fixedAnswer(...args));
    return new Promise((resolve, reject) => pending.push({ method, args, resolve, reject }));
  };
  const api = new Proxy({} as WorkbenchCalls, {
    get: (_t, method: string) => (...args: unknown[]) => {
      if (!method.endsWith("Cancellable")) return answer(method, args);
      const name = method.slice(0, -"Cancellable".length);
      let rejectIt: (e: unknown) => void = () => undefined;
      const promise = Promise.race([answer(name, args), new Promise((_, reject) => (rejectIt = reject))]);
      return { id: "call", promise, cancel: () => (log.push([`cancel ${name}`, args]), rejectIt("call cancelled")) };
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

async function openSession(fixed: Parameters<typeof scriptedCalls>[0] = {}, ask: (message: string) => Promise<boolean> = async () => true) {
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
  const bench = createWorkbench(calls.api, (id) => reported.push(id), ask);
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

// What the user typed is never replaced by a table's query, and a new tab holds no broken SQL.
describe("editor text", () => {
  it("a table clicked while the tab holds typed text opens in a new tab; the next click reuses that tab", async () => {
    const { bench } = await openSession({ DescribeTable: () => structure("a") });
    const first = bench.store.getState().tabs[0].id;
    bench.setSql(first, "UPDATE t SET x = 1 -- half written");
    await bench.selectTable(table("a"));
    let s = bench.store.getState();
    expect(s.tabs.map((t) => t.sql)).toEqual(["UPDATE t SET x = 1 -- half written", 'SELECT * FROM "public"."a" LIMIT 1000;']);
    expect(s.activeTabId).toBe(s.tabs[1].id);
    await bench.selectTable(table("b"));
    s = bench.store.getState();
    expect(s.tabs.map((t) => t.sql)).toEqual(["UPDATE t SET x = 1 -- half written", 'SELECT * FROM "public"."b" LIMIT 1000;']);
    // Once the user edits the placed query, it is theirs too.
    bench.setSql(s.activeTabId, 'SELECT id FROM "public"."b"');
    void bench.openTable(table("c"));
    expect(bench.store.getState().tabs.map((t) => t.sql)).toEqual([
      "UPDATE t SET x = 1 -- half written",
      'SELECT id FROM "public"."b"',
      'SELECT * FROM "public"."c" LIMIT 1000;',
    ]);
  });

  it("a new tab, the first and one left by closing the last, starts empty, never with SQL missing its table", async () => {
    const { bench } = await openSession();
    bench.addTab();
    const s = bench.store.getState();
    expect(s.tabs.map((t) => t.sql)).toEqual(["", ""]);
    bench.closeTab(s.tabs[0].id);
    bench.closeTab(s.tabs[1].id);
    expect(bench.store.getState().tabs.map((t) => t.sql)).toEqual([newTabSql]);
    expect(newTabSql).toBe("");
  });
});

describe("stop and export", () => {
  beforeEach(() => setLanguage("en"));
  afterEach(() => setLanguage("zh"));

  it("stop cancels the running call and says the statement was stopped", async () => {
    const { bench, log } = await openSession();
    const tab = bench.store.getState().tabs[0].id;
    bench.setSql(tab, "SELECT pg_sleep(60)");
    const run = bench.runTab(tab);
    bench.stopTab(tab);
    await run;
    expect(log.some(([m]) => m === "cancel Query")).toBe(true);
    expect(bench.store.getState().tabs[0]).toMatchObject({ running: false, result: null, queryError: "Stopped: the statement was cancelled on the server." });
  });

  it.each([
    ["a whole result is saved without a question", false, true, 1],
    ["a truncated result asks first; no means nothing is written", true, false, 0],
    ["a truncated result asks first; yes writes the rows shown", true, true, 1],
  ])("%s", async (_name, truncated, yes, saves) => {
    const questions: string[] = [];
    const { bench, take, log } = await openSession({ SaveTextFile: () => "/tmp/result.csv" }, async (q) => (questions.push(q), yes));
    const tab = bench.store.getState().tabs[0].id;
    bench.setSql(tab, "SELECT id FROM big");
    void bench.runTab(tab);
    take("Query").resolve({ ...rows(2), truncated, rowsReturned: truncated ? 50000 : 2 });
    await flush();
    await bench.exportCsv(tab);
    expect(questions).toEqual(truncated ? ["This result holds only the first 2 of 50000 rows, and the file will hold only those 2 rows. Export them anyway?"] : []);
    const sent = log.filter(([m]) => m === "SaveTextFile");
    expect(sent).toHaveLength(saves);
    if (saves) expect(sent[0][1][2]).toBe("id\r\n0\r\n1\r\n");
  });

  it("a save that fails is shown", async () => {
    const { bench, take } = await openSession({
      SaveTextFile: () => {
        throw "open /readonly/result.csv: permission denied";
      },
    });
    const tab = bench.store.getState().tabs[0].id;
    bench.setSql(tab, "SELECT 1");
    void bench.runTab(tab);
    take("Query").resolve(rows(1));
    await flush();
    await bench.exportCsv(tab);
    expect(bench.store.getState().tabs[0].queryError).toBe("Export failed: open /readonly/result.csv: permission denied");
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

describe("Redis scan", () => {
  it("load more pressed twice while a step is on its way scans once", async () => {
    const { bench, log } = await openSession({
      Open: () => DBSession.createFrom({ id: "r1", kind: "redis", name: "cache" }),
      RedisDBs: () => [0, 1],
      RedisScan: (_id: string, _db: number, cursor: number) => (cursor === 0 ? { db: 0, cursor: 7, keys: ["a"] } : new Promise(() => undefined)),
    });
    expect(bench.store.getState()).toMatchObject({ keys: [{ text: "a" }], cursor: 7, redisDbs: [0, 1] });
    void bench.scanMore();
    void bench.scanMore();
    await flush();
    expect(log.filter(([m, a]) => m === "RedisScan" && a[2] === 7)).toHaveLength(1);
  });

  it("a key a later step returns again is listed once, in its first place", async () => {
    const { bench } = await openSession({
      Open: () => DBSession.createFrom({ id: "r1", kind: "redis", name: "cache" }),
      RedisDBs: () => [0],
      RedisScan: (_id: string, _db: number, cursor: number) => (cursor === 0 ? { db: 0, cursor: 7, keys: ["a", "b", "a"] } : { db: 0, cursor: 0, keys: ["c", "b"] }),
    });
    expect(bench.store.getState().keys).toEqual([{ text: "a" }, { text: "b" }]);
    await bench.scanMore();
    expect(bench.store.getState()).toMatchObject({ keys: [{ text: "a" }, { text: "b" }, { text: "c" }], cursor: 0 });
  });

  // The key made of the bytes ff 6b is shown as the text \xffk, which is also a
  // real key of its own: each is listed and opened as itself.
  it("a key that is not text is listed beside its look-alike and opened by its bytes", async () => {
    const shown = "\\xffk";
    const { bench, log } = await openSession({
      Open: () => DBSession.createFrom({ id: "r1", kind: "redis", name: "cache" }),
      RedisDBs: () => [0],
      RedisScan: (_id: string, _db: number, cursor: number) =>
        cursor === 0 ? { db: 0, cursor: 7, keys: [shown, shown, "a"], keyBytes: ["/2s=", "", ""] } : { db: 0, cursor: 0, keys: [shown], keyBytes: ["/2s="] },
      RedisValue: (_id: string, db: number, key: string) => ({ db, key, type: "string", ttl: -1, size: 1, value: "text" }),
      RedisValueBytes: (_id: string, db: number, keyBytes: string) => ({ db, key: shown, keyBytes, type: "string", ttl: -1, size: 1, value: "bytes" }),
    });
    await bench.scanMore();
    const keys = bench.store.getState().keys;
    expect(keys).toEqual([{ text: shown, bytes: "/2s=" }, { text: shown }, { text: "a" }]);
    const opened: unknown[] = [];
    for (const k of keys) {
      await bench.chooseKey(k);
      await flush();
      opened.push(bench.store.getState().redisValue?.value);
    }
    expect(opened).toEqual(["bytes", "text", "text"]);
    expect(log.filter(([m]) => m.startsWith("RedisValue"))).toEqual([
      ["RedisValueBytes", ["r1", 0, "/2s="]],
      ["RedisValue", ["r1", 0, shown]],
      ["RedisValue", ["r1", 0, "a"]],
    ]);
  });
});

// Which results a cell edit may write back, and where the edit goes. `users` is selected
// (key id); a result is editable only when its rows plainly come from that one table.
describe("edit rules", () => {
  const users = DBTableStructure.createFrom({
    schema: "public",
    table: "users",
    columns: [
      { name: "id", type: "integer", nullable: false, isPrimary: true, position: 1 },
      { name: "status", type: "text", nullable: true, isPrimary: false, position: 2 },
    ],
  });
  const view = DBTableStructure.createFrom({ schema: "public", table: "active_users", columns: users.columns.map((c) => ({ ...c, isPrimary: false })) });
  const answer = (names: string[]): DBQueryResult => ({ columns: names.map((name) => ({ name, type: "" })), rows: [names.map((n) => (n === "id" ? 7 : "new"))], rowsReturned: 1 });
  const idStatus = answer(["id", "status"]);

  it.each([
    ["a single-table query on the selected table", "users", users, `SELECT id, status FROM "public"."users" WHERE status = 'new' ORDER BY id;`, idStatus, true],
    ["a filter reading another table inside parentheses", "users", users, `SELECT * FROM "public"."users" WHERE id IN (SELECT user_id FROM "public"."orders")`, idStatus, true],
    ["a query on another table with the same key name", "users", users, `SELECT id, status FROM "public"."orders"`, idStatus, false],
    ["the same table name in another schema", "users", users, `SELECT id, status FROM "audit"."users"`, idStatus, false],
    ["an unqualified name, which the search path may resolve elsewhere", "users", users, "SELECT id, status FROM users", idStatus, false],
    ["a join", "users", users, `SELECT u.id, o.status FROM "public"."users" u JOIN "public"."orders" o ON o.user_id = u.id`, idStatus, false],
    ["a join without aliases", "users", users, `SELECT * FROM "public"."users" JOIN "public"."orders" USING (id)`, answer(["id", "status", "id"]), false],
    ["a union with another table", "users", users, `SELECT id, status FROM "public"."users" UNION SELECT id, status FROM "public"."orders"`, idStatus, false],
    ["a column under another name", "users", users, `SELECT id, note AS status FROM "public"."users"`, idStatus, false],
    ["a key made up by the statement", "users", users, `SELECT 7 AS id, status FROM "public"."users"`, idStatus, false],
    ["a comment that another engine may read as code", "users", users, `SELECT id, status FROM "public"."users" -- x`, idStatus, false],
    ["two statements", "users", users, `SELECT id, status FROM "public"."users"; SELECT id, status FROM "public"."orders"`, idStatus, false],
    ["a view, which has no primary key", "active_users", view, `SELECT * FROM "public"."active_users"`, idStatus, false],
    ["a result without the key", "users", users, `SELECT status FROM "public"."users"`, answer(["status"]), false],
  ])("%s", async (_name, label, described, sql, result, editable) => {
    const { bench, take, log } = await openSession({ DescribeTable: () => described, UpdateCell: () => undefined });
    await bench.selectTable(table(label));
    const tab = bench.store.getState().activeTabId;
    bench.setSql(tab, sql);
    void bench.runTab(tab);
    take("Query").resolve(result);
    await flush();
    expect(bench.store.getState().tabs[0].editable !== null).toBe(editable);
    await bench.editCell(tab, 0, result.columns!.length - 1, "changed");
    const sent = log.filter(([m]) => m === "UpdateCell").map(([, a]) => a[1]);
    expect(sent).toEqual(editable ? [{ schema: "public", table: label }] : []);
  });

  it("an opened table is editable; a query on another table run from that tab is not", async () => {
    const { bench, take, log } = await openSession({ UpdateCell: () => undefined });
    void bench.openTable(table("users"));
    take("DescribeTable").resolve(users);
    take("Query").resolve(idStatus);
    await flush();
    const tab = bench.store.getState().activeTabId;
    expect(bench.store.getState().tabs[0].editable?.table).toBe("users");
    bench.setSql(tab, `SELECT id, status FROM "public"."orders"`);
    void bench.runTab(tab);
    take("Query").resolve(idStatus);
    await flush();
    expect(bench.store.getState().tabs[0].editable).toBeNull();
    await bench.editCell(tab, 0, 1, "shipped");
    expect(log.filter(([m]) => m === "UpdateCell")).toEqual([]);
    expect(bench.store.getState().tabs[0].result?.message).toBeUndefined();
  });
});

describe("dialects of a plain single-table read", () => {
  const structure = DBTableStructure.createFrom({ table: "users", columns: [{ name: "id", type: "int", nullable: false, isPrimary: true, position: 1 }, { name: "status", type: "text", nullable: true, isPrimary: false, position: 2 }] });
  const result: DBQueryResult = { columns: [{ name: "id", type: "" }, { name: "status", type: "" }], rows: [] };
  const pg = { database: "", schema: "public", table: "users" };
  const my = { database: "shop", schema: "", table: "users" };
  const lite = { database: "", schema: "", table: "users" };
  it.each([
    ["postgres", "select ID, Status from PUBLIC.Users limit 5", pg, true],
    ["postgres", "SELECT id, status FROM public.Users", { ...pg, table: "Users" }, false],
    ["postgres", `SELECT id, status FROM "public"."users" WHERE note = E'\\' UNION SELECT 1, 2 --'`, pg, false],
    ["postgres", `SELECT id, status FROM "public"."users" FOR UPDATE`, pg, false],
    ["postgres", `SELECT user, status FROM "public"."users"`, pg, false],
    ["mysql", "SELECT id, status FROM `shop`.`users` WHERE status <> 'x' LIMIT 10, 20", my, true],
    ["mysql", "SELECT id, status FROM `users`", my, false],
    ["mysql", 'SELECT "id", status FROM `shop`.`users`', my, false],
    ["mysql", "SELECT id, status FROM `shop`.`users` WHERE 1 #\nUNION SELECT id, status FROM `shop`.`orders`", my, false],
    ["mysql", "SELECT id, status FROM `shop`.`users` INTO OUTFILE '/tmp/x'", my, false],
    ["sqlite", `SELECT * FROM "users" WHERE status IS NULL`, lite, true],
    ["sqlite", "SELECT id, status FROM main.users", lite, false],
  ])("%s: %s", (kind, sql, selected, editable) => {
    expect(editableFor(sql, kind, result, selected, structure) !== null).toBe(editable);
  });
});
