// The product services from the page in headless Chromium against quillo-serve and the
// test sshd: save a connection, open it the two-step way and receive the terminal's output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startAll, callIn, stopAll } from "./harness.mjs";

const ssh = {
  host: process.env.QUILLO_TEST_SSH_HOST,
  port: Number(process.env.QUILLO_TEST_SSH_PORT),
  user: process.env.QUILLO_TEST_SSH_USER,
  password: process.env.QUILLO_TEST_SSH_PASSWORD,
};
const missing = !ssh.host;
if (missing && process.env.CI === "true") throw new Error("QUILLO_TEST_SSH_HOST is not set: start scripts/servers.sh first");

// The served App keeps its data folder and secret key here, not in the user's home.
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-services-"));
process.env.XDG_CONFIG_HOME = path.join(home, "config");
process.env.XDG_DATA_HOME = path.join(home, "data");

let serve, browser, page;

before(async () => {
  if (missing) return;
  ({ serve, browser, page } = await startAll());
});

after(async () => {
  await stopAll(browser, serve);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

// Calls a product operation from the page; {ok, r} or {ok: false, e}.
const call = (service, method, args) => callIn(page, service, method, args);

// Subscribes in the page to a terminal's output and gathers it decoded. This host sends it
// as bytes (binary frames); anything else is counted.
const watchOutput = (id) =>
  page.evaluate((sid) => {
    window.__out = window.__out ?? {};
    window.__out[sid] = "";
    window.__notBytes = 0;
    window.quillo.subscribe(`term:${sid}:output`, (piece) => {
      if (!(piece instanceof Uint8Array)) window.__notBytes++;
      else window.__out[sid] += new TextDecoder().decode(piece);
    });
  }, id);
const waitOutput = (id, needle) =>
  page.waitForFunction(([sid, n]) => (window.__out?.[sid] ?? "").includes(n), [id, needle], { timeout: 15000 });

test("a saved connection opens from the page and its terminal output arrives", { skip: missing && "no test sshd" }, async () => {
  const conn = { name: "e2e", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password" };
  // Saved without a secret: opening asks for the password, as the page's prompt expects.
  const saved = await call("ConnectionsAPI", "Save", [conn, {}]);
  assert.equal(saved.ok, true, saved.e);
  assert.equal(saved.r.id.length, 36);
  const refused = await call("ConnectionsAPI", "OpenSession", [saved.r.id, 80, 24]);
  assert.deepEqual(refused, { ok: false, e: "secret required: password" });

  // With the secret: registered first, subscribed, then dialled, so nothing is lost.
  const opened = await call("ConnectionsAPI", "OpenSessionWithSecret", [saved.r.id, { password: ssh.password }, 80, 24]);
  assert.equal(opened.ok, true, opened.e);
  assert.deepEqual({ ...opened.r, id: "" }, { id: "", host: ssh.host, user: ssh.user, title: ssh.host, kind: "ssh", cols: 80, rows: 24 });
  const id = opened.r.id;
  await watchOutput(id);
  const dialled = await call("ConnectionsAPI", "Dial", [id]);
  assert.equal(dialled.ok, true, dialled.e);
  await call("SessionsAPI", "WriteInput", [id, "echo from-the-page-$((6*7))\n"]);
  await waitOutput(id, "from-the-page-42");
  assert.equal(await page.evaluate(() => window.__notBytes), 0);

  // The secret was kept: the next open needs no prompt.
  const listed = await call("ConnectionsAPI", "List", []);
  assert.deepEqual(listed.r.map((c) => c.id), [saved.r.id]);
  const again = await call("ConnectionsAPI", "OpenSession", [saved.r.id, 80, 24]);
  assert.equal(again.ok, true, again.e);
  assert.equal((await call("SessionsAPI", "Disconnect", [id])).ok, true);
  assert.equal((await call("SessionsAPI", "Disconnect", [again.r.id])).ok, true);
});
