// quillo-serve as the host of one page, in headless Chromium: what a page opened ends with
// it (a reload, or a page gone for longer than its grace), a second page and its take-over,
// the token message, and the dialogs through the browser (file chooser, download, folder
// prompt). The SSH session and its forward are real, on the test sshd.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, openPage, endpoint, methodIdOf, must, stopAll, top } from "./harness.mjs";
import { socketProxy } from "./socket_proxy.mjs";
import { freePort, isolatedConfig, servicesMissing, sshEnv, sshdInstance, typeLine, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : false;
const sshSkip = skip || (ssh ? false : "QUILLO_TEST_SSH_* not set");
const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");

let serve, browser, page, work, tmp;

before(async () => {
  if (skip) return;
  fs.mkdirSync(artifacts, { recursive: true });
  work = isolatedConfig();
  // The host's private copies go under a folder this test can look into, and its shells
  // start in a home of their own (no login scripts of this machine's user).
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-host-tmp-"));
  const saved = { TMPDIR: process.env.TMPDIR, HOME: process.env.HOME };
  Object.assign(process.env, { TMPDIR: tmp, HOME: work });
  serve = await startServe();
  for (const [k, v] of Object.entries(saved)) {
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
  browser = await launchChromium();
  ({ page } = await openPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  await freshPage();
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  for (const d of [work, tmp]) if (d) fs.rmSync(d, { recursive: true, force: true, maxRetries: 10 });
});

async function freshPage() {
  await page?.close();
  ({ page } = await openPage(browser.context, serve));
  await page.waitForFunction(() => window.quillo.stores?.settings.getState().view !== null, null, { timeout: 15000 });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const listening = (port) =>
  new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
  });

async function until(what, fn, timeout = 15000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The shell's pid, as the shell itself prints it.
async function shellPid(p) {
  await waitRow(p, (r) => /[$#] ?$/.test(r));
  await typeLine(p, "echo PID=$$");
  return Number((await waitRow(p, (r) => /^PID=\d+$/.test(r))).slice(4));
}

async function openLocal(p) {
  await p.click('button[aria-label="New tab"]');
  await p.locator(".session-header .status-dot.connected").waitFor({ timeout: 15000 });
  return shellPid(p);
}

test("a reload ends the page's SSH session and closes its forward's port", { skip: sshSkip }, async () => {
  await page.locator(".quick-target").fill(`${ssh.user}@${ssh.host}:${ssh.port}`);
  await page.locator(".quick-password").fill(ssh.password);
  await page.locator(".quick-go").click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  const pid = await shellPid(page);
  const sessionId = await page.evaluate(() => window.quillo.stores.tabs.getState().activeId);
  const port = await freePort();
  await must(page, "PortForwardAPI", "AddLocalForward", [sessionId, `127.0.0.1:${port}`, `127.0.0.1:${ssh.port}`]);
  assert.equal(await listening(port), true);
  assert.equal(alive(pid), true);

  await page.reload();
  await until("the remote shell to end", () => !alive(pid));
  await until("the forward's port to close", async () => !(await listening(port)));
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  assert.deepEqual(await must(page, "SessionsAPI", "List", []), []);
});

// The server's connections on `port` (its side: established or waiting for its close).
const serverConnections = (port) =>
  execFileSync("ss", ["-Htn", "state", "established", "state", "close-wait", `( sport = :${port} )`], { encoding: "utf8" })
    .split("\n")
    .filter(Boolean).length;
// The host's client ports of its connections to `port`.
const clientPorts = (pid, port) =>
  execFileSync("ss", ["-Htnp", "state", "established", `( dport = :${port} )`], { encoding: "utf8" })
    .split("\n")
    .filter((l) => l.includes(`pid=${pid},`))
    .map((l) => l.trim().split(/\s+/)[2].split(":").at(-1));

// The host's own files an SSH connection holds: its sockets to `port` and its wake-ups.
const hostFiles = (pid, port) => {
  const wakeUps = fs.readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === "anon_inode:[eventfd]";
    } catch {
      return false;  // closed meanwhile
    }
  }).length;
  return clientPorts(pid, port).length + wakeUps;
};

test("closed tabs and reloads leave no SSH connection behind, on the server or in the host's files", { skip: sshSkip }, async () => {
  // A sshd of the test's own, so only this test's connections count.
  const port = await freePort();
  sshdInstance(ssh, "instance-start", "host-count", "main", String(port));
  let cleanup = async () => {};
  try {
    const saved = await must(page, "ConnectionsAPI", "Save", [
      { id: "", name: "counted", host: ssh.host, port, user: ssh.user, authMode: "password", group: "", tags: [] },
      { password: ssh.password },
    ]);
    cleanup = () => must(page, "ConnectionsAPI", "Delete", [saved.id]);
    await page.reload();
    await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
    const pid = serve.child.pid;
    const files = hostFiles(pid, port);
    const open = async (n) => {
      await page.locator('button[aria-label="Connections"]').click();
      await page.locator(".conn-picker").waitFor();
      await page.locator(`.picker-entry[data-connection-id="${saved.id}"] .picker-connect`).click();
      await until(`${n} connections on the server`, () => serverConnections(port) === n, 20000);
    };
    await open(1);
    await open(2);
    // A reload opens the saved tabs again: the old connections must be gone on both ends,
    // so the server holds the two new ones only.
    for (let i = 0; i < 5; i++) {
      const before = clientPorts(pid, port);
      await page.reload();
      await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
      await until(`only the reopened connections after reload ${i}`, () => {
        const now = clientPorts(pid, port);
        return now.length === 2 && now.every((p) => !before.includes(p)) && serverConnections(port) === 2;
      }, 20000);
    }
    // Closing the tabs ends their connections too.
    // One at a time: a tab goes only once its session has answered, so wait for each.
    const closers = page.locator(".tab .tab-close");
    for (let n = await closers.count(); n > 0; n--) {
      await closers.first().click();
      await until(`${n - 1} tabs left`, async () => (await closers.count()) === n - 1);
    }
    await until("no connection after the tabs closed", () => serverConnections(port) === 0);
    await until("the host's files back to their count", () => hostFiles(pid, port) === files);
  } finally {
    await cleanup();  // the export test below lists the saved connections
    sshdInstance(ssh, "instance-stop", "host-count");
  }
});

test("a socket that drops and comes back keeps the page's shell; a page gone past its grace ends it", { skip }, async () => {
  await page.close();
  page = await browser.context.newPage();
  const servers = [];
  const proxy = await socketProxy(serve);
  proxy.route((ws) => servers.push(ws.connectToServer()));
  await page.goto(proxy.address);
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  const pid = await openLocal(page);
  servers.at(-1).close();
  await until("the page to come back", () => servers.length === 2, 10000);
  await new Promise((r) => setTimeout(r, 11000));
  assert.equal(alive(pid), true, "a page back within its grace lost its shell");
  await typeLine(page, "echo still-here");
  await waitRow(page, (r) => r === "still-here");

  await page.close();
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(alive(pid), true, "ended before the page's grace ran out");
  await until("the shell to end after the grace", () => !alive(pid), 15000);
  page = null;
  await freshPage();
});

test("a second page is told the host is in use and may take it over", { skip }, async () => {
  const pid = await openLocal(page);
  const second = await browser.context.newPage();
  await second.goto(serve.address);
  const busy = second.locator('.host-screen[data-host-status="busy"]');
  await busy.waitFor({ timeout: 15000 });
  assert.equal(await busy.locator(".host-screen-text").textContent(), "另一个页面正在使用此 quillo-serve。");
  // The first page still holds the host.
  assert.equal(await must(page, "EchoAPI", "Echo", ["still mine"]), "still mine");
  assert.equal(alive(pid), true);
  await second.screenshot({ path: path.join(artifacts, "host-busy.png") });

  await busy.locator(".host-take-over").click();
  await page.locator('.host-screen[data-host-status="taken"]').waitFor({ timeout: 15000 });
  await until("the first page's shell to end", () => !alive(pid));
  await second.locator(".host-screen").waitFor({ state: "detached", timeout: 15000 });
  assert.equal(await must(second, "EchoAPI", "Echo", ["mine now"]), "mine now");
  await page.screenshot({ path: path.join(artifacts, "host-taken.png") });
  await page.close();
  page = second;
  await page.waitForFunction(() => window.quillo.stores?.settings.getState().view !== null, null, { timeout: 15000 });
});

test("a page without the token says so, and leaves the live page alone", { skip }, async () => {
  for (const address of [serve.origin + "/", serve.origin + "/?token=wrong"]) {
    const other = await browser.context.newPage();
    await other.goto(address);
    const screen = other.locator('.host-screen[data-host-status="needs-token"]');
    await screen.waitFor({ timeout: 15000 });
    assert.equal(await screen.textContent(), "此地址需要令牌：请打开 quillo-serve 打印的地址");
    if (address.endsWith("/")) await other.screenshot({ path: path.join(artifacts, "host-needs-token.png") });
    await other.close();
  }
  assert.equal(await must(page, "EchoAPI", "Echo", ["here"]), "here");
});

test("export is a download and import the file chooser, through a private copy", { skip }, async () => {
  await must(page, "ConnectionsAPI", "Save", [{ id: "", name: "exported", host: "192.0.2.7", port: 2222, user: "ops", authMode: "password" }, { password: "pw" }]);
  await page.locator('button[aria-label="Connections"]').click();
  const picker = page.locator(".conn-picker");
  await picker.waitFor();

  const downloaded = page.waitForEvent("download", { timeout: 15000 });
  await picker.getByRole("button", { name: "Export" }).click();
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), "quillo-connections.json");
  const file = path.join(work, "exported.json");
  await download.saveAs(file);
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.deepEqual(doc.connections.map((c) => [c.name, c.host, c.port, c.user]), [["exported", "192.0.2.7", 2222, "ops"]]);
  assert.equal("secrets" in doc, false);
  await page.locator(".dialog-message", { hasText: "Connections exported." }).waitFor({ timeout: 10000 });
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  // Served once, then gone.
  const [root] = fs.readdirSync(tmp).filter((n) => n.startsWith("quillo-serve-"));
  assert.ok(root, "the host's private folder");
  assert.equal(fs.statSync(path.join(tmp, root)).mode & 0o777, 0o700);
  await until("the served file to go", () => fs.readdirSync(path.join(tmp, root)).length === 0, 5000);

  await picker.getByRole("button", { name: "Import" }).click();
  const chooser = page.locator(".host-dialog input[type=file]");
  await chooser.waitFor({ timeout: 10000 });
  await page.screenshot({ path: path.join(artifacts, "host-file-chooser.png") });
  await chooser.setInputFiles(file);
  await page.locator(".dialog-message", { hasText: "Import finished: 0 added, 1 updated, 0 skipped." }).waitFor({ timeout: 10000 });
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  const copies = fs.readdirSync(path.join(tmp, root), { recursive: true }).map((n) => path.join(tmp, root, n)).filter((p) => fs.statSync(p).isFile());
  assert.equal(copies.length, 1);
  assert.equal(path.basename(copies[0]), "exported.json");
  assert.equal(fs.statSync(copies[0]).mode & 0o777, 0o600);
  assert.equal(fs.readFileSync(copies[0], "utf8"), fs.readFileSync(file, "utf8"));

  // A cancelled chooser imports nothing and says nothing.
  await picker.getByRole("button", { name: "Import" }).click();
  await page.locator(".host-dialog").getByRole("button", { name: "Cancel" }).click();
  await page.locator(".host-dialog").waitFor({ state: "detached" });
  assert.equal(await page.locator(".dialog-message").count(), 0);
  await page.keyboard.press("Escape");
});

test("a folder dialog is a path prompt in the page", { skip }, async () => {
  const ask = () => page.evaluate((id) => window.quillo.call(id, ["Choose a directory"]), methodIdOf("SettingsAPI", "PickDirectory"));
  let answer = ask();
  const prompt = page.locator(".dialog");
  await prompt.locator(".dialog-message", { hasText: "Choose a directory" }).waitFor({ timeout: 10000 });
  await prompt.locator("input").fill("/srv/my projects");
  await prompt.getByRole("button", { name: "OK" }).click();
  assert.equal(await answer, "/srv/my projects");
  answer = ask();
  await prompt.locator("input").waitFor({ timeout: 10000 });
  await page.keyboard.press("Escape");
  assert.equal(await answer, "");
});

test("the private folder goes when the host exits", { skip }, async () => {
  await endpoint(serve, "/_quillo/close", {});
  await serve.exited;
  assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith("quillo-serve-")), []);
});
