// The containers side panel and the dock's container terminal and log view in headless
// Chromium against quillo-serve, the real sshd and the test Docker engine (its socket reaches
// the sshd test user through sshd's SetEnv): a running container is listed, stopped and
// started, its shell is typed into and resized, its log followed, and an image is pulled from
// the loopback registry with progress. No public registry is reachable here, so the Hub
// search is answered by a small loopback server naming the loopback registry's image.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startServe, launchChromium, must, stopAll, top } from "./harness.mjs";
import { connectFromPicker, dockItem, isolatedConfig, openWatchedPage, sshEnv, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const docker = process.env.QUILLO_TEST_DOCKER_HOST
  ? { host: process.env.QUILLO_TEST_DOCKER_HOST, image: process.env.QUILLO_TEST_DOCKER_IMAGE, pull: process.env.QUILLO_TEST_DOCKER_PULL_IMAGE }
  : null;
if (!docker && process.env.CI === "true") throw new Error("QUILLO_TEST_DOCKER_HOST is not set: start scripts/servers.sh first");
const bound = fs.existsSync(path.join(top, "src/app/api/ContainersAPI.json"));
const skip = !bound ? "ContainersAPI is not bound in this build" : !ssh ? "QUILLO_TEST_SSH_* not set" : !docker ? "no test Docker engine" : false;

const name = `quillo-panel-${process.pid}`;
const artifacts = path.join(top, "tests/e2e/artifacts");
let serve, browser, page, logs, calls, work, hub;

const cli = (...args) => execFileSync("docker", args, { encoding: "utf8", timeout: 60000, env: { ...process.env, DOCKER_HOST: docker.host } }).trim();

// The Hub's search and tag answers for the loopback registry's image.
function startHub(repository) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    res.setHeader("Content-Type", "application/json");
    if (url.pathname === "/v2/search/repositories/") {
      res.end(JSON.stringify({ results: [{ repo_name: repository, short_description: "busybox from the test registry", star_count: 1, pull_count: 2, is_official: false }] }));
    } else if (url.pathname.startsWith("/v2/repositories/")) {
      res.end(JSON.stringify({ results: [{ name: "latest" }] }));
    } else {
      res.statusCode = 404;
      res.end("{}");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const panel = () => page.locator(".containers-panel");
const row = () => panel().locator(`.containers-row[data-container="${name}"]`);

async function shoot(file) {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: path.join(artifacts, `${file}-${theme}.png`) });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
}

before(async () => {
  if (skip) return;
  const repository = docker.pull.replace(/:[^:/]+$/, "");
  hub = await startHub(repository);
  process.env.QUILLO_DOCKER_HUB_BASE = `http://127.0.0.1:${hub.address().port}`;
  // A pulled copy from an earlier run would make the pull a no-op.
  try {
    cli("rmi", "-f", docker.pull);
  } catch {
    // Not there.
  }
  cli("run", "-d", "--name", name, docker.image, "sh", "-c", "i=0; while true; do echo tick-$i; i=$((i+1)); sleep 0.3; done");
  work = isolatedConfig();
  serve = await startServe();
  browser = await launchChromium();
  ({ page, logs, calls } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  const saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "docker box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] },
    { password: ssh.password },
  ]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await connectFromPicker(page, saved.id);
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  hub?.close();
  if (docker && !skip) {
    for (const args of [["rm", "-f", name, `${name}-made`], ["network", "rm", `${name}-net`]]) {
      try {
        cli(...args);
      } catch {
        // Already gone, or never made.
      }
    }
  }
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

test("the containers panel lists a running container, stops and starts it", { skip }, async () => {
  await page.locator('button[aria-label="Containers"]').click();
  await row().waitFor({ timeout: 20000 });
  assert.equal(await row().getAttribute("data-state"), "running");
  await row().locator('[data-act="stop"]').click();
  await panel().locator(`.containers-row[data-container="${name}"][data-state="exited"]`).waitFor({ timeout: 30000 });
  // An exited container offers start, and neither stop nor a terminal.
  assert.deepEqual(await row().locator("[data-act]").evaluateAll((b) => b.map((x) => x.dataset.act)), ["view", "logs", "start", "remove"]);
  await row().locator('[data-act="start"]').click();
  await panel().locator(`.containers-row[data-container="${name}"][data-state="running"]`).waitFor({ timeout: 30000 });

  await row().locator('[data-act="view"]').click();
  const info = page.locator("[data-container-info]");
  await info.waitFor({ timeout: 15000 });
  assert.match(await info.textContent(), new RegExp(`Name${name}`));
  await page.keyboard.press("Escape");
  await info.waitFor({ state: "detached" });
  await shoot("containers-panel");
});

test("a container terminal takes typing and follows the dock's size; its log is followed", { skip }, async () => {
  await row().locator('[data-act="exec"]').click();
  const tab = page.locator('.dock-tab[data-dock-tab^="x:"]');
  await tab.waitFor({ timeout: 20000 });
  assert.equal(await tab.locator(".dock-tab-title").textContent(), name);
  const key = await tab.getAttribute("data-dock-tab");
  const input = page.locator(`${dockItem(key)} .xterm-helper-textarea`);
  await input.focus();
  await page.keyboard.type("echo in-$((2+3))\n");
  await waitRow(page, (r) => r === "in-5", dockItem(key));
  // A container's output never draws out the host's stored password.
  await page.keyboard.type("printf 'Password: '; read x; echo got-$x\n");
  await waitRow(page, (r) => r.endsWith("Password:"), dockItem(key));
  assert.equal(await page.locator(`${dockItem(key)} .password-hint`).count(), 0);
  await page.keyboard.type("typed\n");
  await waitRow(page, (r) => r === "got-typed", dockItem(key));
  assert.equal(calls("ConnectionsAPI", "GetStoredPassword"), 0);
  await page.keyboard.type("stty size\n");
  const before = await waitRow(page, (r) => /^\d+ \d+$/.test(r), dockItem(key));

  // A taller dock gives the shell more rows.
  const handle = page.locator("[data-dock-resize]");
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + 40, box.y + 3);
  await page.mouse.down();
  await page.mouse.move(box.x + 40, box.y - 200, { steps: 4 });
  await page.mouse.up();
  await input.focus();
  await page.keyboard.type("clear; stty size\n");
  const after = await waitRow(page, (r) => /^\d+ \d+$/.test(r) && r !== before, dockItem(key));
  assert.ok(Number(after.split(" ")[0]) > Number(before.split(" ")[0]), `${before} then ${after}`);

  await row().locator('[data-act="logs"]').click();
  const logTab = page.locator('.dock-tab[data-dock-tab^="l:"]');
  await logTab.waitFor({ timeout: 15000 });
  const logKey = await logTab.getAttribute("data-dock-tab");
  const lines = page.locator(`${dockItem(logKey)} .dock-log-lines`);
  await lines.filter({ hasText: /tick-\d+/ }).waitFor({ timeout: 15000 });
  const count = async () => (await lines.textContent()).split("\n").length;
  const first = await count();
  await page.waitForFunction(([k, n]) => document.querySelector(`[data-dock-item="${k}"] .dock-log-lines`).textContent.split("\n").length > n, [logKey, first], { timeout: 15000 });
  await shoot("container-log");

  // Closing the log stops its stream; exiting the shell closes its tab.
  await logTab.locator(".dock-tab-close").click();
  await logTab.waitFor({ state: "detached" });
  await tab.click();
  await input.focus();
  await page.keyboard.type("exit\n");
  await tab.waitFor({ state: "detached", timeout: 15000 });
});

test("an image found through the Hub search is pulled from the loopback registry with progress", { skip }, async () => {
  await panel().locator('[data-segment="images"]').click();
  await panel().locator('[data-act="hub"]').click();
  const dialog = page.locator(".containers-dialog.hub");
  await dialog.locator("input").fill("busybox");
  await dialog.getByRole("button", { name: "Search" }).click();
  await dialog.getByRole("button", { name: "Tag" }).click();
  await dialog.getByRole("button", { name: "Pull" }).click();
  await dialog.waitFor({ state: "detached" });
  const pull = panel().locator(`.containers-pull[data-pull="${docker.pull}"]`);
  await pull.waitFor();
  await panel().locator(`.containers-pull[data-pull="${docker.pull}"][data-pull-status="done"]`).waitFor({ timeout: 60000 });
  // The row ends on docker's last progress line, not on the texts shown without one.
  const text = await pull.locator(".containers-pull-text").textContent();
  assert.ok(text !== "" && text !== "Working…" && text !== "Pull complete", text);
  await panel().locator(`.containers-row[data-image="${docker.pull}"]`).waitFor({ timeout: 20000 });
  assert.deepEqual(logs.filter((l) => l.startsWith("pageerror")), []);
});

test("a container made by the form joins a network made by the dialog through the attach menu", { skip }, async () => {
  const made = `${name}-made`;
  const net = `${name}-net`;
  await panel().locator('[data-segment="containers"]').click();
  await panel().locator('[data-act="create"]').click();
  const form = page.locator(".containers-dialog");
  assert.equal(await form.locator('[data-create="ok"]').isDisabled(), true, "no image, no create");
  await form.locator('[data-create="image"]').fill(docker.image);
  await form.locator('[data-create="name"]').fill(made);
  await form.locator('[data-create="command"]').fill("sleep 600");
  await form.locator('[data-create="ok"]').click();
  await form.waitFor({ state: "detached", timeout: 60000 });
  await panel().locator(`.containers-row[data-container="${made}"]`).waitFor({ timeout: 20000 });

  await panel().locator('[data-segment="networks"]').click();
  await panel().locator('[data-act="net-new"]').click();
  const dialog = page.locator(".containers-dialog");
  await dialog.locator("input").fill(net);
  await dialog.locator("input").press("Enter");
  const netRow = panel().locator(`.containers-row[data-network="${net}"]`);
  await netRow.waitFor({ timeout: 20000 });
  assert.match(await netRow.textContent(), /bridge · local/);

  await netRow.locator('[data-act="attach"]').click();
  const menu = page.locator(".containers-attach");
  await menu.locator(".containers-attach-row", { hasText: made }).locator("input").check();
  await menu.getByRole("button", { name: "Add checked (1)" }).click();
  await netRow.locator(".containers-row-sub", { hasText: made }).waitFor({ timeout: 20000 });
  assert.match(cli("inspect", "--format", "{{json .NetworkSettings.Networks}}", made), new RegExp(`"${net}"`));

  // Docker refuses to remove a network with a member: its own text shows and the row stays.
  await netRow.locator('[data-act="remove"]').click();
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  await panel().locator("[data-containers-error]", { hasText: "active endpoints" }).waitFor({ timeout: 20000 });
  assert.equal(await netRow.count(), 1);
});
