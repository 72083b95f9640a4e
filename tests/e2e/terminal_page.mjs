// Shared pieces of the terminal page tests: the real sshd from the environment, a page whose
// socket is watched (to count calls), calls from the page, and reading the visible terminal.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { routeCalls } from "./harness.mjs";

export const sshEnv = () => {
  const need = ["QUILLO_TEST_SSH_HOST", "QUILLO_TEST_SSH_PORT", "QUILLO_TEST_SSH_USER", "QUILLO_TEST_SSH_PASSWORD"];
  const missing = need.filter((n) => !process.env[n]);
  if (missing.length === 0) {
    return {
      host: process.env.QUILLO_TEST_SSH_HOST,
      port: Number(process.env.QUILLO_TEST_SSH_PORT),
      user: process.env.QUILLO_TEST_SSH_USER,
      password: process.env.QUILLO_TEST_SSH_PASSWORD,
      script: process.env.QUILLO_TEST_SSHD_SCRIPT,
      dir: process.env.QUILLO_TEST_SSHD_DIR,
    };
  }
  // Under CI a missing server is a failure, locally a skip.
  if (process.env.CI === "true") throw new Error(`missing test servers: ${missing.join(", ")}`);
  return null;
};

// The services these screens call, by their manifests; empty when all are bound.
export function servicesMissing() {
  const api = path.join(path.dirname(new URL(import.meta.url).pathname), "../../src/app/api");
  return ["ConnectionsAPI", "SessionsAPI", "PortForwardAPI", "SettingsAPI"].filter((s) => !fs.existsSync(path.join(api, `${s}.json`))).join(", ");
}

// A data folder of its own for each host, so saved connections and known hosts start empty.
export function isolatedConfig() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-term-e2e-"));
  process.env.XDG_CONFIG_HOME = dir;
  // The hosts' local shells keep no history: a shell hung up as its host ends would write it
  // into a folder the test is removing.
  process.env.HISTFILE = "/dev/null";
  return dir;
}

// Opens the page with every call on its socket recorded; `calls` counts one method's.
export async function openWatchedPage(context, serve) {
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  const { calls: recorded, address } = await routeCalls(serve);
  await page.goto(address);
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  return { page, logs, calls: (service, method) => recorded.filter(([n]) => n === `${service}.${method}`).length };
}

// The files panel draws only the rows in view, as a user sees them: scrolls its list from
// the top until the row named `name` is drawn, pass after pass while the listing may still
// come (bounded); returns the row's locator.
export async function revealSftpRow(page, name, timeout = 15000) {
  const list = page.locator(".sftp-panel .sftp-rows");
  const row = page.locator(`.sftp-panel .sftp-row[data-sftp-row="${name}"]`);
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    await list.evaluate((el) => (el.scrollTop = 0));
    for (let at = -1; ; ) {
      if ((await row.count()) > 0) return row;
      const moved = await list.evaluate((el) => {
        el.scrollTop += el.clientHeight / 2;
        return el.scrollTop;
      });
      if (moved === at) break;
      at = moved;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no row "${name}" in the files panel`);
}

// The element of one dock tab (its key as the dock gives it), for `within` below.
export const dockItem = (key) => `[data-dock-item="${key}"]`;

// The rows of the emulator inside `within` (the visible terminal tab unless told) as text,
// trailing blanks removed.
export const visibleRows = (page, within = ".term-host.visible") =>
  page.evaluate((w) => [...document.querySelectorAll(`${w} .xterm-rows > div`)].map((r) => r.textContent.replace(/\s+$/, "")), within);

// Waits (bounded) until a row of the emulator inside `within` satisfies `test`; returns that row.
export async function waitRow(page, test, within = ".term-host.visible", timeout = 15000) {
  const end = Date.now() + timeout;
  let rows = [];
  while (Date.now() < end) {
    rows = await visibleRows(page, within);
    const hit = rows.find(test);
    if (hit !== undefined) return hit;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no such row in:\n${rows.join("\n")}`);
}

// Connects saved connection `id` from the connection picker and waits (bounded) for its
// shell's prompt.
export async function connectFromPicker(page, id) {
  await page.locator('button[aria-label="Connections"]').click();
  await page.locator(".conn-picker").waitFor();
  await page.locator(`.picker-entry[data-connection-id="${id}"] .picker-connect`).click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  await waitRow(page, (r) => /[$#] ?$/.test(r));
}

export async function typeLine(page, text) {
  await page.locator(".term-host.visible .xterm-helper-textarea").focus();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function sshdInstance(env, action, ...args) {
  return execFileSync("bash", [env.script, action, env.dir, ...args], { encoding: "utf8", timeout: 30000 }).trim();
}
