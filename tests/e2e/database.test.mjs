// DatabaseAPI called from the page in headless Chromium through quillo-serve: saved
// connections with their passwords, a SQLite and a PostgreSQL session, cell edits, the
// view report and the CSV export through the scripted save dialog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startAll, endpoint, callIn, stopAll } from "./harness.mjs";

// The host gets a data folder of its own (it inherits this environment).
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-db-"));
process.env.XDG_CONFIG_HOME = home;
process.env.XDG_DATA_HOME = path.join(home, "data");

let serve, browser, page;

before(async () => {
  ({ serve, browser, page } = await startAll());
});

after(async () => {
  await stopAll(browser, serve);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

// Calls one DatabaseAPI operation from the page: {ok, r} or {ok: false, e} with the text.
const db = (method, ...args) => callIn(page, "DatabaseAPI", method, args);

async function ok(method, ...args) {
  const res = await db(method, ...args);
  assert.equal(res.ok, true, `${method}: ${res.e}`);
  return res.r;
}

test("a saved SQLite connection from the page: session, edits, report, export", async () => {
  const file = path.join(home, "shop.db");
  const saved = await ok("Save", { name: "shop", kind: "sqlite", database: file }, "pw-<secret>");
  assert.ok(saved.id);
  const list = await ok("List");
  assert.deepEqual(list.map((v) => [v.name, v.hasPassword]), [["shop", true]]);
  const stored = fs.readFileSync(path.join(home, "quillo", "databases.json"), "utf8");
  assert.ok(!stored.includes("pw-"), "no password in the saved file");
  assert.ok(!fs.readFileSync(path.join(home, "quillo", "secrets.json"), "utf8").includes("pw-"));

  const session = await ok("Open", saved.id);
  assert.deepEqual({ kind: session.kind, name: session.name }, { kind: "sqlite", name: "shop" });
  await ok("Query", session.id, "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT)");
  const inserted = await ok("Query", session.id, "INSERT INTO items VALUES (1, 'a'), (2, 'b,\"c\"')");
  assert.equal(inserted.affected, 2);
  // A text of several statements is refused whole: the DELETE after the SELECT never runs.
  const two = await db("Query", session.id, "SELECT 1; DELETE FROM items");
  assert.equal(two.ok, false);
  assert.match(two.e, /several statements/);
  await ok("UpdateCell", session.id, { table: "items" }, { column: "id", type: "INTEGER", value: 1 }, { column: "label", type: "TEXT", value: "edited" });
  const result = await ok("Query", session.id, "SELECT id, label FROM items ORDER BY id");
  assert.deepEqual(result.rows, [[1, "edited"], [2, 'b,"c"']]);
  assert.deepEqual(result.columns.map((c) => c.name), ["id", "label"]);

  const missing = await db("UpdateCell", session.id, { table: "items" }, { column: "id", value: 99 }, { column: "label", value: "x" });
  assert.deepEqual(missing, { ok: false, e: "row not found (it may have been deleted)" });
  assert.deepEqual(await db("ReportView", "", {}), { ok: false, e: "session id is required" });
  await ok("ReportView", session.id, { sql: "SELECT id, label FROM items", lastResult: result, selectedTable: { table: "items" } });

  // The export goes where the save dialog points; a cancelled dialog writes nothing.
  const csv = path.join(home, "items.csv");
  await endpoint(serve, "/_quillo/dialogs", [csv, ""]);
  const text = 'id,label\n1,edited\n2,"b,""c"""\n';
  assert.equal(await ok("SaveTextFile", "Export results", "items.csv", text), csv);
  assert.equal(fs.readFileSync(csv, "utf8"), text);
  assert.equal(fs.statSync(csv).mode & 0o777, 0o644);
  assert.equal(await ok("SaveTextFile", "Export results", "items.csv", "other"), "");
  assert.equal(fs.readFileSync(csv, "utf8"), text);
  const state = await endpoint(serve, "/_quillo/state");
  assert.deepEqual(state.dialogs.slice(-2), [
    { kind: "save-file", title: "Export results" },
    { kind: "save-file", title: "Export results" },
  ]);

  await ok("Close", session.id);
  assert.deepEqual(await db("Query", session.id, "SELECT 1"), { ok: false, e: "database connection not found" });
  await ok("Delete", saved.id);
  assert.deepEqual(await ok("List"), []);
});

test("a PostgreSQL connection tested and opened with its stored password", async (t) => {
  const port = process.env.QUILLO_PG_PORT;
  if (!port) {
    if (process.env.CI === "true") assert.fail("QUILLO_PG_PORT is not set (test server missing)");
    t.skip("QUILLO_PG_PORT is not set: start the test servers (scripts/servers.sh)");
    return;
  }
  const conn = {
    name: "pg",
    kind: "postgres",
    host: process.env.QUILLO_PG_HOST ?? "127.0.0.1",
    port: Number(port),
    user: process.env.QUILLO_PG_USER,
    database: process.env.QUILLO_PG_DATABASE,
  };
  const saved = await ok("Save", conn, process.env.QUILLO_PG_PASSWORD);
  // The edit form sends an empty password field: the stored one is used.
  const tested = await ok("Test", saved, "");
  assert.equal(tested.ok, true, tested.message);
  assert.match(tested.message, /^connected \(\d+ms\)$/);
  const wrong = await ok("Test", saved, "not-the-password");
  assert.equal(wrong.ok, false);
  assert.match(wrong.message, /password authentication failed/);

  const session = await ok("Open", saved.id);
  assert.equal(session.kind, "postgres");
  const r = await ok("Query", session.id, "SELECT 9007199254740993::bigint AS big, 1.10::numeric AS d, NULL AS n");
  assert.deepEqual(r.rows, [["9007199254740993", "1.10", null]]);
  const schemas = await ok("Schemas", session.id);
  assert.ok(schemas.some((s) => s.name === "public"), JSON.stringify(schemas));
  await ok("Close", session.id);
});
