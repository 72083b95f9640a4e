// The SFTP service from the page in headless Chromium against quillo-serve and the test
// sshd: list a folder and download a file, following the transfer's events.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { callIn, startAll, stopAll } from "./harness.mjs";
import { isolatedConfig, sshEnv } from "./terminal_page.mjs";

const ssh = sshEnv();
const work = isolatedConfig();
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-sftp-"));
process.env.XDG_DATA_HOME = path.join(home, "data");
// The server runs on this machine: its test user's scratch folder is a local folder too.
const remote = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-remote-"));

let serve, browser, page;

before(async () => {
  if (!ssh) return;
  const uid = Number(execFileSync("id", ["-u", ssh.user]).toString());
  const gid = Number(execFileSync("id", ["-g", ssh.user]).toString());
  fs.mkdirSync(path.join(remote, "docs"));
  fs.writeFileSync(path.join(remote, "report.txt"), "quarterly numbers\n".repeat(5000));
  for (const p of [remote, path.join(remote, "docs"), path.join(remote, "report.txt")]) fs.chownSync(p, uid, gid);
  fs.chmodSync(remote, 0o755);
  ({ serve, browser, page } = await startAll());
});

after(async () => {
  await stopAll(browser, serve);
  for (const d of [work, home, remote]) fs.rmSync(d, { recursive: true, force: true, maxRetries: 10 });
});

const call = (service, method, args) => callIn(page, service, method, args);

test("the page lists a remote folder and downloads a file from it", { skip: !ssh && "QUILLO_TEST_SSH_* not set" }, async () => {
  const spec = { host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", password: ssh.password };
  const opened = await call("SessionsAPI", "ConnectDirect", [spec, 80, 24]);
  assert.equal(opened.ok, true, opened.e);
  const id = opened.r.id;

  const listed = await call("SftpAPI", "List", [id, remote]);
  assert.equal(listed.ok, true, listed.e);
  assert.deepEqual(
    listed.r.map((e) => [e.name, e.isDir, e.isLink, e.broken]),
    [
      ["docs", true, false, false],
      ["report.txt", false, false, false],
    ],
  );
  assert.equal(listed.r[1].size, 90000);
  assert.match(listed.r[1].modTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);

  const target = path.join(home, "report.txt");
  await page.evaluate(() => {
    window.__sftp = [];
    for (const kind of ["progress", "done", "error"]) {
      window.quillo.subscribe(`sftp:dl-1:${kind}`, (data) => window.__sftp.push([kind, data]));
    }
  });
  const started = await call("SftpAPI", "DownloadToFile", [id, path.join(remote, "report.txt"), target, "dl-1"]);
  assert.equal(started.ok, true, started.e);
  await page.waitForFunction(() => window.__sftp.some(([k]) => k === "done" || k === "error"), null, { timeout: 15000 });
  const events = await page.evaluate(() => window.__sftp);
  assert.deepEqual(events.at(-1), ["done", { bytes: 90000 }]);
  assert.deepEqual(events.at(-2), ["progress", { bytes: 90000, total: 90000 }]);
  assert.equal(fs.readFileSync(target, "utf8"), "quarterly numbers\n".repeat(5000));
  assert.equal((await call("SessionsAPI", "Disconnect", [id])).ok, true);
});
