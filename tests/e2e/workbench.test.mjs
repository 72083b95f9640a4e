// The database workbench tab in headless Chromium against quillo-serve and the real test
// servers: the catalogue tree of each dialect, selecting and opening tables, statements and
// their errors, cell edits read back through the database, the query history across a
// reload, the CSV export through the scripted save dialog (a truncated one asked about first,
// a failed one shown), typed text never replaced by a table's query, a running statement
// stopped on the server, the Redis browser, SQL pushed as the assistant does, and the
// databases settings page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, endpoint, callIn, must, stopAll, top } from "./harness.mjs";
import { socketProxy } from "./socket_proxy.mjs";

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-bench-"));
process.env.XDG_CONFIG_HOME = home;
process.env.XDG_DATA_HOME = path.join(home, "data");
const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");
const env = process.env;

let serve, browser, page, socket;

// The page's socket passes through this process, so a test can deliver an event batch as
// the back end does (the assistant's set-sql push).
async function openPage() {
  page = await browser.context.newPage();
  const proxy = await socketProxy(serve);
  proxy.route((ws) => {
    socket = ws;
    ws.connectToServer();
  });
  await page.goto(proxy.address);
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await must(page, "EchoAPI", "Echo", ["ready"]);
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  serve = await startServe();
  browser = await launchChromium();
  await openPage();
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
});

after(async () => {
  await stopAll(browser, serve);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

const db = (method, ...args) => must(page, "DatabaseAPI", method, args);

// A test whose server is missing is skipped, except under CI.
function needs(t, ...vars) {
  const missing = vars.filter((v) => !env[v]);
  if (missing.length === 0) return true;
  if (env.CI === "true") assert.fail(`${missing.join(", ")} not set (test server missing)`);
  t.skip(`${missing.join(", ")} not set: start the test servers (scripts/servers.sh)`);
  return false;
}

// Runs statements on a session of its own, for seeding and reading back.
async function onSession(connectionId, fn) {
  const s = await db("Open", connectionId);
  try {
    return await fn((sql) => db("Query", s.id, sql));
  } finally {
    await db("Close", s.id);
  }
}

const shown = () => page.locator(".tab-content:not([hidden])");
const toolbar = () => page.locator("#db-header-slot");
const node = (key) => shown().locator(`.db-node[data-node="${key}"]`);
const editorText = () => shown().locator(".sql-text .cm-content").innerText();
const cell = (row, column) => shown().locator(`.result-grid .grid-row[data-row="${row}"] > :nth-child(${column + 1})`);

async function newWorkbench(label) {
  await page.locator('button[aria-label="Database"], button[aria-label="数据库"]').click();
  await toolbar().locator("select").selectOption({ label });
  await shown().locator(".workbench-side").waitFor();
}

// The editor takes a new text in an effect after the click's draw: waited for, bounded.
const editorShows = (text) => waitFor(`the editor to read ${text}`, async () => (await editorText()) === text);

async function typeSql(text) {
  await shown().locator(".sql-text .cm-content").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(text);
}

// Double-clicks a cell, replaces its text (empty clears it) and saves with Enter.
async function editCell(row, column, text) {
  await cell(row, column).dblclick();
  await page.keyboard.press("Control+A");
  if (text === "") await page.keyboard.press("Delete");
  else await page.keyboard.insertText(text);
  await page.keyboard.press("Enter");
}

async function waitFor(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page in the dark and the light set, transitions off so neither is caught midway.
async function screenshots(name) {
  await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
}

// A result that is not plainly one table's rows opens no input on a double click and says
// it is read-only.
async function assertReadOnly() {
  await cell(0, 1).dblclick();
  assert.equal(await shown().locator(".grid-input").count(), 0);
  assert.doesNotMatch(await shown().locator(".sql-status").innerText(), /double-click/);
  await shown().locator(".sql-readonly", { hasText: "read-only" }).waitFor();
  assert.equal(await shown().locator(".grid-input").count(), 0);
}

// The page at both sizes, in English and Chinese, dark and light; `show` draws the state
// again after the reload that a language change needs.
async function shotsEverywhere(name, show) {
  for (const language of ["en", "zh"]) {
    if (language !== "en") {
      await must(page, "SettingsAPI", "Update", [{ language }]);
      await page.reload();
      await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
      await closeTabs();
      await show();
    }
    for (const [w, h] of [[1280, 800], [720, 480]]) {
      await page.setViewportSize({ width: w, height: h });
      await screenshots(`${name}-${language}-${w}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await must(page, "SettingsAPI", "Update", [{ language: "en" }]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
}

async function closeTabs() {
  for (;;) {
    const close = page.locator('.tabstrip button[aria-label="Close"], .tabstrip button[aria-label="关闭"]').first();
    if ((await close.count()) === 0) return;
    await close.click();
  }
}

test("SQLite: tree, select and open, a cell edit read back, an error, CSV export, history across a reload", async () => {
  const file = path.join(home, "shop.db");
  const conn = await db("Save", { name: "shop", kind: "sqlite", database: file }, "");
  await onSession(conn.id, async (q) => {
    await q("CREATE TABLE items (id INTEGER PRIMARY KEY NOT NULL, label TEXT NOT NULL, note TEXT)");
    await q("INSERT INTO items VALUES (1, 'a', 'x,y'), (2, 'b', NULL), (3, 'big', '9007199254740993')");
    await q("CREATE TABLE orders (id INTEGER PRIMARY KEY NOT NULL, label TEXT NOT NULL)");
    await q("INSERT INTO orders VALUES (1, 'order one'), (2, 'order two')");
  });
  await page.reload();
  await newWorkbench("shop (sqlite)");

  await node("table:::items").click();
  await editorShows('SELECT * FROM "items" LIMIT 1000;');
  await shown().locator(".structure-grid").waitFor();
  assert.deepEqual(await shown().locator(".structure-grid tbody tr").first().locator("td").allInnerTexts(), ["id", "INTEGER", "NO", "PRI", ""]);

  await node("table:::items").dblclick();
  await cell(2, 0).waitFor();
  assert.equal(await cell(1, 2).innerText(), "NULL");
  assert.equal(await cell(2, 2).innerText(), "9007199254740993");
  assert.match(await shown().locator(".sql-status").innerText(), /3 rows[\s\S]*double-click a cell to edit/);
  assert.equal(await shown().locator(".grid-hcell .badge.pk").count(), 1);

  // An edit to the shown text sends nothing; a new text is saved and read back.
  await cell(0, 1).dblclick();
  await page.keyboard.press("Enter");
  await editCell(0, 1, 'edited, "quoted"');
  await shown().locator(".sql-message", { hasText: "Saved" }).waitFor();
  // Emptying a nullable column stores NULL.
  await editCell(0, 2, "");
  await waitFor("the NULL cell", async () => (await cell(0, 2).innerText()) === "NULL");
  await screenshots("workbench");
  const back = await onSession(conn.id, (q) => q("SELECT label, note FROM items WHERE id = 1"));
  assert.deepEqual(back.rows, [['edited, "quoted"', null]]);

  // The export goes where the scripted save dialog points.
  const csv = path.join(home, "result.csv");
  await endpoint(serve, "/_quillo/dialogs", [csv]);
  await shown().getByRole("button", { name: "Export CSV" }).click();
  await waitFor("the CSV file", () => fs.existsSync(csv));
  assert.equal(fs.readFileSync(csv, "utf8"), 'id,label,note\r\n1,"edited, ""quoted""",\r\n2,b,\r\n3,big,9007199254740993\r\n');

  // An error is shown in place of the result; Ctrl+Enter runs like the button.
  await typeSql("SELEC nonsense");
  await page.keyboard.press("Control+Enter");
  await shown().locator(".sql-error", { hasText: "syntax error" }).waitFor();
  assert.equal(await shown().locator(".result-grid").count(), 0);
  await typeSql("SELECT 1 AS one");
  await shown().getByRole("button", { name: "Run", exact: true }).click();
  await cell(0, 0).waitFor();
  assert.equal(await shown().locator(".sql-tab.active .sql-tab-title").innerText(), "1 SELECT");


  // The history outlives the page: newest first.
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await closeTabs();
  await newWorkbench("shop (sqlite)");
  await shown().getByRole("button", { name: "Query history" }).click();
  const entries = await shown().locator(".sql-history-item").allInnerTexts();
  assert.deepEqual(entries.slice(0, 2), ["SELECT 1 AS one", "SELEC nonsense"]);
  await shown().locator(".sql-history-item").nth(1).click();
  await editorShows("SELEC nonsense");
  await node("table:::items").click();
  await editorShows('SELECT * FROM "items" LIMIT 1000;');
  // With items selected, a query on orders (same key name) is read-only: no edit reaches
  // either table. A join shows both id columns, each once, in order.
  await typeSql("SELECT id, label FROM orders");
  await page.keyboard.press("Control+Enter");
  await waitFor("the orders rows", async () => (await cell(0, 1).innerText().catch(() => "")) === "order one");
  await assertReadOnly();
  await typeSql('SELECT * FROM "items" JOIN "orders" ON "orders"."id" = "items"."id"');
  await page.keyboard.press("Control+Enter");
  await waitFor("the joined rows", async () => (await shown().locator(".grid-hname").count()) === 5);
  assert.deepEqual(await shown().locator(".grid-hname").allInnerTexts(), ["id", "label", "note", "id", "label"]);
  assert.deepEqual(await shown().locator('.grid-row[data-row="1"] > *').allInnerTexts(), ["2", "b", "NULL", "2", "order two"]);
  await assertReadOnly();
  const untouched = await onSession(conn.id, async (q) => [(await q("SELECT label FROM items ORDER BY id")).rows, (await q("SELECT label FROM orders ORDER BY id")).rows]);
  assert.deepEqual(untouched, [[['edited, "quoted"'], ["b"], ["big"]], [["order one"], ["order two"]]]);
  await shotsEverywhere("workbench-readonly", async () => {
    await newWorkbench("shop (sqlite)");
    await node("table:::items").click();
    await editorShows('SELECT * FROM "items" LIMIT 1000;');
    await typeSql('SELECT * FROM "items" JOIN "orders" ON "orders"."id" = "items"."id"');
    await page.keyboard.press("Control+Enter");
    await shown().locator(".sql-readonly").waitFor();
  });
  await closeTabs();
});

test("PostgreSQL: schemas, tables under a schema, quoted names, an edit read back", async (t) => {
  if (!needs(t, "QUILLO_PG_PORT")) return;
  const conn = await db("Save", { name: "pg", kind: "postgres", host: env.QUILLO_PG_HOST, port: Number(env.QUILLO_PG_PORT), user: env.QUILLO_PG_USER, database: env.QUILLO_PG_DATABASE }, env.QUILLO_PG_PASSWORD);
  await onSession(conn.id, async (q) => {
    await q('DROP TABLE IF EXISTS public."Wb People"');
    await q('CREATE TABLE public."Wb People" (id serial PRIMARY KEY, name text NOT NULL, nick text)');
    await q("INSERT INTO public.\"Wb People\" (name, nick) VALUES ('Ann', 'a'), ('Bob', NULL)");
    await q("DROP TABLE IF EXISTS public.wb_pets");
    await q("CREATE TABLE public.wb_pets (id int PRIMARY KEY, name text NOT NULL)");
    await q("INSERT INTO public.wb_pets VALUES (1, 'Rex'), (2, 'Tom')");
  });
  await page.reload();
  await newWorkbench("pg (postgres)");
  await node("schema::public:public").click();
  await node("table::public:Wb People").click();
  await editorShows('SELECT * FROM "public"."Wb People" LIMIT 1000;');
  await node("table::public:Wb People").dblclick();
  await cell(1, 1).waitFor();
  await editCell(0, 2, "");
  await shown().locator(".sql-message", { hasText: "Saved" }).waitFor();
  // A NOT NULL column keeps the empty text.
  await editCell(1, 1, "");
  await waitFor("the second save", async () => (await cell(1, 1).innerText()) === "");
  const back = await onSession(conn.id, (q) => q('SELECT name, nick FROM public."Wb People" ORDER BY id'));
  assert.deepEqual(back.rows, [["Ann", null], ["", null]]);

  // A result without the key column is not editable.
  await typeSql('SELECT name FROM public."Wb People"');
  await page.keyboard.press("Control+Enter");
  await cell(0, 0).waitFor();
  assert.doesNotMatch(await shown().locator(".sql-status").innerText(), /double-click/);

  // Another table with the same key name: read-only, and both tables read back unchanged
  // after a try to edit.
  await typeSql('SELECT id, name FROM "public"."wb_pets"');
  await page.keyboard.press("Control+Enter");
  await waitFor("the pets", async () => (await cell(0, 1).innerText().catch(() => "")) === "Rex");
  await assertReadOnly();
  // A plain query on the selected table is editable, and its edit lands there.
  await typeSql('SELECT id, name FROM "public"."Wb People" WHERE id = 1');
  await page.keyboard.press("Control+Enter");
  await waitFor("the editable row", async () => /double-click/.test(await shown().locator(".sql-status").innerText()));
  await editCell(0, 1, "Anna");
  await shown().locator(".sql-message", { hasText: "Saved" }).waitFor();
  const after = await onSession(conn.id, async (q) => [(await q('SELECT name FROM public."Wb People" ORDER BY id')).rows, (await q("SELECT name FROM public.wb_pets ORDER BY id")).rows]);
  assert.deepEqual(after, [[["Anna"], [""]], [["Rex"], ["Tom"]]]);
  await closeTabs();
});

test("MariaDB: databases, tables under a database in backticks, a statement's grid", async (t) => {
  if (!needs(t, "QUILLO_MYSQL_PORT")) return;
  const conn = await db("Save", { name: "maria", kind: "mysql", host: env.QUILLO_MYSQL_HOST, port: Number(env.QUILLO_MYSQL_PORT), user: env.QUILLO_MYSQL_USER, database: env.QUILLO_MYSQL_DATABASE }, env.QUILLO_MYSQL_PASSWORD);
  const dbName = env.QUILLO_MYSQL_DATABASE;
  await onSession(conn.id, async (q) => {
    await q("DROP TABLE IF EXISTS wb_orders");
    await q("CREATE TABLE wb_orders (id INT PRIMARY KEY, item VARCHAR(20), qty INT)");
    await q("INSERT INTO wb_orders VALUES (1, 'pen', 3), (2, 'ink', 5)");
  });
  await page.reload();
  await newWorkbench("maria (mysql)");
  await node(`database:${dbName}::${dbName}`).click();
  await node(`table:${dbName}::wb_orders`).click();
  await editorShows(`SELECT * FROM \`${dbName}\`.\`wb_orders\` LIMIT 1000;`);
  await node(`table:${dbName}::wb_orders`).dblclick();
  await cell(1, 2).waitFor();
  assert.deepEqual(await shown().locator('.grid-row[data-row="1"] .grid-cell').allInnerTexts(), ["2", "ink", "5"]);
  await editCell(1, 2, "7");
  await shown().locator(".sql-message", { hasText: "Saved" }).waitFor();
  const back = await onSession(conn.id, (q) => q("SELECT qty FROM wb_orders WHERE id = 2"));
  assert.deepEqual(back.rows, [[7]]);
  await closeTabs();
});

test("ClickHouse: databases, a table opened with its dates, an error shown", async (t) => {
  if (!needs(t, "QUILLO_CH_PORT")) return;
  const conn = await db("Save", { name: "ch", kind: "clickhouse", host: env.QUILLO_CH_HOST, port: Number(env.QUILLO_CH_PORT), user: env.QUILLO_CH_USER }, env.QUILLO_CH_PASSWORD);
  await onSession(conn.id, async (q) => {
    await q("CREATE DATABASE IF NOT EXISTS wb");
    await q("DROP TABLE IF EXISTS wb.events");
    await q("CREATE TABLE wb.events (id UInt64, name String, day Date) ENGINE = MergeTree ORDER BY id");
    await q("INSERT INTO wb.events SELECT number + 1, if(number = 0, 'start', 'stop'), toDate('2024-02-29') FROM system.numbers LIMIT 2");
  });
  await page.reload();
  await newWorkbench("ch (clickhouse)");
  await node("database:wb::wb").click();
  await node("table:wb::events").dblclick();
  await cell(1, 1).waitFor();
  assert.equal(await cell(1, 1).innerText(), "stop");
  assert.equal(await cell(1, 2).innerText(), "2024-02-29");  // a date, not midnight UTC
  await editorShows("SELECT * FROM `wb`.`events` LIMIT 1000;");
  await typeSql("SELECT nope FROM wb.events");
  await page.keyboard.press("Control+Enter");
  await shown().locator(".sql-error").waitFor();
  assert.match(await shown().locator(".sql-error").innerText(), /nope/);
  await closeTabs();
});

test("Redis: database buttons, keys of every type, a scan needing load more", async (t) => {
  if (!needs(t, "QUILLO_REDIS_PORT")) return;
  const cli = (...args) => execFileSync("redis-cli", ["-h", env.QUILLO_REDIS_HOST, "-p", env.QUILLO_REDIS_PORT, "-a", env.QUILLO_REDIS_PASSWORD, "--no-auth-warning", "-n", "3", ...args], { encoding: "utf8" });
  cli("FLUSHDB");
  cli("SET", "k:string", "hello");
  cli("EXPIRE", "k:string", "5000");
  cli("RPUSH", "k:list", "a", "b", "c");
  cli("SADD", "k:set", "m1", "m2");
  cli("HSET", "k:hash", "f1", "v1", "f2", "v2");
  cli("ZADD", "k:zset", "1", "one", "2", "two");
  cli("XADD", "k:stream", "*", "field", "value");
  // Read from its input, redis-cli takes \x escapes: a key of bytes that are not UTF-8.
  execFileSync("redis-cli", ["-h", env.QUILLO_REDIS_HOST, "-p", env.QUILLO_REDIS_PORT, "-a", env.QUILLO_REDIS_PASSWORD, "--no-auth-warning", "-n", "3"], { input: 'SET "k:\\xff\\xfe" "raw"\n' });
  const filler = [];
  for (let i = 0; i < 600; i++) filler.push(`fill:${i}`, "x");
  cli("MSET", ...filler);
  await db("Save", { name: "cache", kind: "redis", host: env.QUILLO_REDIS_HOST, port: Number(env.QUILLO_REDIS_PORT) }, env.QUILLO_REDIS_PASSWORD);
  await page.reload();
  await newWorkbench("cache (redis)");
  assert.equal(await shown().locator(".workbench-side-head").innerText(), "DB INDEXES");
  // The numbers come after the session opens.
  await shown().locator(".redis-db").nth(15).waitFor();
  await shown().locator(".redis-db", { hasText: /^db3$/ }).click();
  await shown().locator(".redis-key").first().waitFor();
  const firstStep = await shown().locator(".redis-key").count();
  assert.ok(firstStep < 607, `first scan step listed ${firstStep} keys`);
  // The button goes once the scan is through, maybe between a look and a press.
  const more = shown().getByRole("button", { name: "Load more" });
  await waitFor("every key", async () => {
    if ((await shown().locator(".redis-key").count()) === 607) return true;
    if (await more.count()) await more.click({ timeout: 2000 }).catch(() => undefined);
    return false;
  }, 30000);
  assert.equal(await more.count(), 0);

  const cases = [
    ["k:string", "string", /^hello$/],
    ["k:list", "list", /"a",\s*"b",\s*"c"/],
    ["k:set", "set", /m1/],
    ["k:hash", "hash", /"f1": "v1"/],
    ["k:zset", "zset", /one/],
    ["k:stream", "stream", /field/],
    ["k:\\\\xff\\\\xfe", "string", /^raw$/],
  ];
  for (const [key, type, value] of cases) {
    await shown().locator(".redis-key", { hasText: new RegExp(`^${key}$`) }).click();
    await shown().locator(".redis-type", { hasText: type }).waitFor();
    assert.match(await shown().locator(".redis-text").innerText(), value, key);
  }
  await screenshots("redis-bytes");
  await shown().locator(".redis-key", { hasText: /^k:string$/ }).click();
  await waitFor("the string's TTL", async () => /ttl \d+s/.test(await shown().locator(".redis-meta").innerText()));
  assert.match(await shown().locator(".redis-meta").innerText(), /size 5/);
  await shown().locator(".redis-key", { hasText: /^k:hash$/ }).click();
  await shown().locator(".redis-type", { hasText: "hash" }).waitFor();
  await screenshots("redis");
  await closeTabs();
});

test("the editor keeps typed text; a truncated export asks first; a failed save is shown", async () => {
  const file = path.join(home, "big.db");
  const conn = await db("Save", { name: "big", kind: "sqlite", database: file }, "");
  await onSession(conn.id, async (q) => {
    await q("CREATE TABLE big (id INTEGER PRIMARY KEY, day DATE)");
    await q("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) SELECT i, '2024-02-29' FROM n");
  });
  await page.reload();
  await newWorkbench("big (sqlite)");
  // A new tab holds no half statement (an empty editor reads as one line break).
  assert.equal((await editorText()).trim(), "");
  // Typed text stays where it was typed: the table opens in a tab of its own.
  const draft = "UPDATE big SET day = '2024-03-01' -- draft";
  await typeSql(draft);
  await node("table:::big").click();
  await editorShows('SELECT * FROM "big" LIMIT 1000;');
  assert.equal(await shown().locator(".sql-tab").count(), 2);
  await shown().locator(".sql-tab").first().click();
  await editorShows(draft);
  await shown().locator(".sql-tab").nth(1).click();
  await shown().getByRole("button", { name: "New editor" }).click();
  await waitFor("an empty new tab", async () => (await shown().locator(".sql-tab").count()) === 3 && (await editorText()).trim() === "");

  // The date shows as the text SQLite holds.
  await typeSql("SELECT id, day FROM big");
  await page.keyboard.press("Control+Enter");
  await cell(0, 1).waitFor();
  assert.equal(await cell(0, 1).innerText(), "2024-02-29");
  assert.match(await shown().locator(".sql-status").innerText(), /50000 rows[\s\S]*\(truncated\)/);

  // Exporting the first rows of a truncated result is asked first; No writes nothing.
  const csv = path.join(home, "big.csv");
  await endpoint(serve, "/_quillo/dialogs", [csv]);  // one answer: No opens no dialog
  await shown().getByRole("button", { name: "Export CSV" }).click();
  const question = page.locator(".dialog-message");
  await question.waitFor();
  assert.equal(await question.innerText(), "This result holds only the first 1000 of 50000 rows, and the file will hold only those 1000 rows. Export them anyway?");
  await screenshots("workbench-export-question");
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "detached" });
  assert.equal(fs.existsSync(csv), false);
  await shown().getByRole("button", { name: "Export CSV" }).click();
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  await waitFor("the CSV file", () => fs.existsSync(csv) && fs.readFileSync(csv, "utf8").endsWith("1000,2024-02-29\r\n"));
  assert.equal(fs.readFileSync(csv, "utf8").split("\r\n").length, 1002);

  // A save that fails says so (the folder named is a file).
  await endpoint(serve, "/_quillo/dialogs", [path.join(csv, "x.csv")]);
  await typeSql("SELECT id FROM big WHERE id < 3");
  await page.keyboard.press("Control+Enter");
  await waitFor("two rows", async () => (await shown().locator(".result-grid").getAttribute("data-rows").catch(() => "")) === "2");
  await shown().getByRole("button", { name: "Export CSV" }).click();
  await shown().locator(".sql-error", { hasText: "Export failed:" }).waitFor();
  await shotsEverywhere("workbench-export-failed", async () => {
    await newWorkbench("big (sqlite)");
    await endpoint(serve, "/_quillo/dialogs", [path.join(csv, "x.csv")]);
    await typeSql("SELECT id FROM big WHERE id < 3");
    await page.keyboard.press("Control+Enter");
    await cell(1, 0).waitFor();
    await shown().getByRole("button", { name: /Export CSV|导出 CSV/ }).click();
    await shown().locator(".sql-error").waitFor();
  });
  await closeTabs();
});

test("PostgreSQL: Stop ends the running statement on the server", async (t) => {
  if (!needs(t, "QUILLO_PG_PORT")) return;
  const conn = await db("Save", { name: "pg-stop", kind: "postgres", host: env.QUILLO_PG_HOST, port: Number(env.QUILLO_PG_PORT), user: env.QUILLO_PG_USER, database: env.QUILLO_PG_DATABASE }, env.QUILLO_PG_PASSWORD);
  const running = () =>
    onSession(conn.id, async (q) => (await q("SELECT count(*)::int FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%e2e-stop%' AND query NOT LIKE '%pg_stat_activity%'")).rows[0][0]);
  await page.reload();
  await newWorkbench("pg-stop (postgres)");
  await typeSql("SELECT pg_sleep(60), 'e2e-stop'");
  await page.keyboard.press("Control+Enter");
  await waitFor("the statement on the server", async () => (await running()) === 1);
  await screenshots("workbench-running");
  const stopped = Date.now();
  await shown().getByRole("button", { name: "Stop" }).click();
  await shown().locator(".sql-error", { hasText: "Stopped" }).waitFor();
  await waitFor("the statement gone", async () => (await running()) === 0, 2000);
  console.log(`measured: from Stop to the statement gone ${Date.now() - stopped} ms`);
  await shotsEverywhere("workbench-stopped", async () => {
    await newWorkbench("pg-stop (postgres)");
    await typeSql("SELECT pg_sleep(60), 'e2e-stop'");
    await page.keyboard.press("Control+Enter");
    await shown().locator("[data-db-stop]").click();
    await shown().locator(".sql-error").waitFor();
  });
  await closeTabs();
});

test("SQL pushed by the assistant runs in the unused tab, then in a new one", async () => {
  await db("Save", { name: "push", kind: "sqlite", database: path.join(home, "push.db") }, "");
  await page.reload();
  await newWorkbench("push (sqlite)");
  const id = await shown().locator(".workbench").getAttribute("data-db-session");
  assert.ok(id);
  const push = (sql, run) => socket.send(JSON.stringify({ t: "ev", b: [[`dbview:${id}:set-sql`, { sql, run }]] }));
  push("SELECT 40 + 2 AS answer", true);
  await cell(0, 0).waitFor();
  assert.equal(await cell(0, 0).innerText(), "42");
  assert.equal(await shown().locator(".sql-tab").count(), 1);
  push("SELECT 'second' AS which", true);
  await waitFor("the second tab's result", async () => (await shown().locator(".sql-tab").count()) === 2 && (await cell(0, 0).innerText().catch(() => "")) === "second");
  assert.equal(await shown().locator(".sql-tab.active .sql-tab-title").innerText(), "2 SELECT");
  // Pushed SQL is not a run from the keyboard: the history does not get it.
  assert.ok(!(await page.evaluate(() => localStorage.getItem("varnel.sqlHistory") ?? "")).includes("second"));
  await closeTabs();
});

test("the databases page adds a connection and edits one, keeping its group and tags", async () => {
  const seeded = await db("Save", { name: "tagged", kind: "postgres", host: "db.example", port: 5433, user: "app", database: "shop", group: "prod", tags: ["eu", "billing"], options: { sslmode: "require", queryTimeoutSecs: "120" } }, "secret");
  await page.reload();
  await page.locator('button[aria-label="Settings"]').click();
  await page.locator('.settings-nav-item[data-section="databases"]').click();
  const pageBox = page.locator(".db-page");
  await pageBox.locator(`[data-db-connection="${seeded.id}"]`).waitFor();
  assert.match(await pageBox.locator(`[data-db-connection="${seeded.id}"] .badge`).getAttribute("class"), /\bok\b/);

  await pageBox.locator(`[data-db-connection="${seeded.id}"] .db-page-name`).click();
  const form = page.locator(".db-editor");
  assert.equal(await form.locator('input[name="host"]').inputValue(), "db.example");
  assert.equal(await form.locator('select[name="sslmode"]').inputValue(), "require");
  await form.locator('input[name="name"]').fill("tagged renamed");
  await form.getByRole("button", { name: "Save" }).click();
  await form.waitFor({ state: "detached" });
  const edited = (await db("List")).find((v) => v.id === seeded.id);
  assert.deepEqual(
    { name: edited.name, group: edited.group, tags: edited.tags, options: edited.options, hasPassword: edited.hasPassword },
    { name: "tagged renamed", group: "prod", tags: ["eu", "billing"], options: { sslmode: "require", queryTimeoutSecs: "120" }, hasPassword: true },
  );

  await pageBox.getByRole("button", { name: "Add connection" }).click();
  await form.locator('select[name="kind"]').selectOption("redis");
  await form.locator('input[name="host"]').fill("127.0.0.1");
  await form.locator('input[name="initialDB"]').fill("");
  await form.getByRole("button", { name: "Save" }).click();
  await form.waitFor({ state: "detached" });
  const added = (await db("List")).find((v) => v.name === "unnamed");
  assert.deepEqual({ kind: added.kind, host: added.host, options: added.options, hasPassword: added.hasPassword }, { kind: "redis", host: "127.0.0.1", options: { initialDB: "0" }, hasPassword: false });
  await pageBox.locator(`[data-db-connection="${added.id}"]`).waitFor();
  await closeTabs();
});
