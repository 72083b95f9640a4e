// The page against SSH servers as users run them (scripts/servers/sshpeers.sh), in headless
// Chromium through quillo-serve: an SFTP-only account keeps its tab for the files panel,
// where a file named in Latin-1 is shown escaped and opens; beside a server that allows one
// session per connection the containers panel says it could not ask, not that Docker is
// missing. Screens are shot at two sizes, in both languages and both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, must, setLook, stopAll, top } from "./harness.mjs";
import { isolatedConfig, openWatchedPage, revealSftpRow, servicesMissing, sshEnv, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const peers = {
  sftponly: Number(process.env.QUILLO_TEST_SFTPONLY_PORT ?? 0),
  onesession: Number(process.env.QUILLO_TEST_ONESESSION_PORT ?? 0),
};
if (process.env.CI === "true" && (!peers.sftponly || !peers.onesession)) throw new Error("missing test servers: QUILLO_TEST_SFTPONLY_PORT, QUILLO_TEST_ONESESSION_PORT");
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : !ssh ? "QUILLO_TEST_SSH_* not set" : !peers.sftponly ? "QUILLO_TEST_SFTPONLY_PORT not set" : false;
const artifacts = path.join(top, "tests/e2e/artifacts");
const latin1 = Buffer.from("latin1-\xe9.txt", "latin1");

let serve, browser, page, work, remote;

// The screen now at both sizes, in both languages and themes; `check` runs on each.
async function shoot(name, check = async () => {}) {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const [w, h] of [[1280, 800], [720, 480]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const language of ["zh", "en"]) {
      for (const theme of ["dark", "light"]) {
        await setLook(page, language, theme);
        await check(language);
        await page.screenshot({ path: path.join(artifacts, `${name}-${language}-${w}x${h}-${theme}.png`) });
      }
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await setLook(page, "en", "dark");
}

// Saves a connection to `port` and opens it from the picker; resolves once its tab says connected.
async function open(name, port) {
  const saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name, host: ssh.host, port, user: ssh.user, authMode: "password", group: "", tags: [] },
    { password: ssh.password },
  ]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await page.locator('button[aria-label="Connections"]').click();
  await page.locator(".conn-picker").waitFor();
  await page.locator(`.picker-entry[data-connection-id="${saved.id}"] .picker-connect`).click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
}

before(async () => {
  if (skip) return;
  work = isolatedConfig();
  // The server runs on this machine: the Latin-1 name is made in a folder its user owns.
  remote = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-peers-"));
  fs.chmodSync(remote, 0o755);
  const file = Buffer.concat([Buffer.from(remote + "/"), latin1]);
  fs.writeFileSync(file, "bytes kept\n");
  const uid = Number(execFileSync("id", ["-u", ssh.user]).toString());
  const gid = Number(execFileSync("id", ["-g", ssh.user]).toString());
  for (const p of [remote, file]) fs.chownSync(p, uid, gid);
  serve = await startServe();
  browser = await launchChromium();
  ({ page } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  for (const d of [work, remote]) if (d) fs.rmSync(d, { recursive: true, force: true, maxRetries: 10 });
});

test("an SFTP-only account keeps its tab for files, and a Latin-1 name opens from the panel", { skip }, async () => {
  await open("sftp only", peers.sftponly);
  await waitRow(page, (r) => r.includes("the server offers no shell"));
  await waitRow(page, (r) => r.includes("This service allows sftp connections only."));
  await page.locator('button[aria-label="SFTP files"]').click();
  const panel = page.locator(".sftp-panel");
  await panel.waitFor();
  await panel.locator('[data-sftp="root"]').click();
  for (const part of remote.split("/").filter(Boolean)) {
    await (await revealSftpRow(page, part)).click();
    await panel.locator("[data-sftp-path]", { hasText: part }).waitFor();
  }
  const row = panel.locator('.sftp-row[data-sftp-row="latin1-\\\\xe9.txt"]');
  await row.waitFor({ timeout: 15000 });
  await row.click();
  await page.waitForFunction(() => document.querySelector(".dock-editor .cm-content")?.textContent.includes("bytes kept"), null, { timeout: 15000 });
  // The tab stays connected all along.
  assert.equal(await page.locator(".session-header .status-dot.connected").count(), 1);
  await shoot("peers-sftp-only");
});

test("beside a one-session server the containers panel says it could not ask", { skip: skip || (!peers.onesession && "QUILLO_TEST_ONESESSION_PORT not set") }, async () => {
  await open("one session", peers.onesession);
  await waitRow(page, (r) => /[$#] ?$/.test(r));
  await page.locator('button[aria-label="Containers"]').click();
  const panel = page.locator(".containers-panel");
  await panel.locator("[data-containers-unasked]").waitFor({ timeout: 20000 });
  assert.equal(await panel.locator("[data-containers-unavailable]").count(), 0);
  const error = panel.locator('[data-containers-error] [data-error-text="channelRefused"]');
  await error.waitFor();
  const sentences = { en: /refused another channel on this connection/, zh: /拒绝在此连接上再打开一个通道/ };
  await shoot("peers-one-session", async (language) =>
    assert.match(await error.locator(".error-sentence").textContent(), sentences[language]),
  );
});
