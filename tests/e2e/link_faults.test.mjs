// Links that go quiet or away, as the page shows them in headless Chromium: a server behind
// the fault proxy that stops answering (the tab says so, and stops saying so when it
// answers again), and the headless host killed under a live page (the page says so at
// once, its terminals show disconnected, nothing more is sent). A reload or close of the
// tab with live terminals asks first.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startServe, launchChromium, callIn, must, stopAll } from "./harness.mjs";
import { startFaultProxy } from "./fault_proxy.mjs";
import { isolatedConfig, servicesMissing, sshEnv, typeLine, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : false;
const keepaliveMs = 700;
let serve, browser, work, proxy;

before(async () => {
  if (skip) return;
  work = isolatedConfig();
  const home = process.env.HOME;
  process.env.HOME = work;
  serve = await startServe(["--keepalive-ms", String(keepaliveMs)]);
  process.env.HOME = home;
  browser = await launchChromium();
  if (ssh) proxy = await startFaultProxy(ssh.host, ssh.port);
});

after(async () => {
  await proxy?.stop();
  await stopAll(browser, serve, "SIGTERM");
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

async function openPage(address, language = "en") {
  const page = await browser.context.newPage();
  await page.addInitScript(() => localStorage.clear());
  await page.goto(address);
  await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
  await must(page, "SettingsAPI", "Update", [{ language }]);
  await page.evaluate(() => window.quillo.stores.settings.getState().load());
  await page.waitForFunction((l) => window.quillo.stores.settings.getState().view?.language === l, language);
  return page;
}

test("a server that stops answering shows in its tab at once and stops showing when it answers", { skip: skip || (ssh ? false : "QUILLO_TEST_SSH_* not set") }, async () => {
  const page = await openPage(serve.address);
  await page.fill(".quick-target", `${ssh.user}@127.0.0.1:${proxy.port}`);
  await page.fill(".quick-password", ssh.password);
  await page.click(".quick-go");
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  await typeLine(page, "echo up-$((1+1))");
  await waitRow(page, (r) => r.includes("up-2"));

  await proxy.send("stall on");
  const stalled = Date.now();
  await page.locator(".term-host.visible [data-term-silent]").waitFor({ timeout: 4 * keepaliveMs + 2000 });
  const shownAfter = Date.now() - stalled;
  console.log(`[ figure ] the page showed "not answering" ${shownAfter} ms into the stall (keep-alive ${keepaliveMs} ms)`);
  assert.ok(shownAfter <= 2 * keepaliveMs + 1500, `${shownAfter} ms`);
  assert.equal(await page.locator(".tabs-scroll .tab .status-dot.silent").count(), 1);
  assert.match(await page.locator(".term-host.visible [data-term-silent]").innerText(), /not answering/);

  await proxy.send("stall off");
  await page.locator(".term-host.visible [data-term-silent]").waitFor({ state: "detached", timeout: 5000 });
  assert.equal(await page.locator(".tabs-scroll .tab .status-dot.connected").count(), 1);
  await typeLine(page, "echo back-$((2+2))");
  await waitRow(page, (r) => r.includes("back-4"));
  await page.close();
});

test("the host killed under a live page: said at once, terminals disconnected, nothing sent; leaving asks first", { skip }, async () => {
  // A host of its own: this one is killed.
  const home = process.env.HOME;
  process.env.HOME = work;
  const doomed = await startServe();
  process.env.HOME = home;
  const page = await openPage(doomed.address, "zh");
  await page.locator(".tabs-actions button").first().click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 15000 });
  await waitRow(page, (r) => /[$#] ?$/.test(r));
  await typeLine(page, "echo live-$((3+3))");
  await waitRow(page, (r) => r.includes("live-6"));

  // Closing the tab with a live terminal asks first; staying keeps everything.
  const asked = new Promise((resolve) =>
    page.once("dialog", async (d) => {
      const type = d.type();
      await d.dismiss();
      resolve(type);
    }),
  );
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, "beforeunload");
  assert.equal(page.isClosed(), false);

  doomed.child.kill("SIGKILL");
  await doomed.exited;
  const killed = Date.now();
  await page.locator(".host-link-lost").waitFor({ timeout: 3000 });
  console.log(`[ figure ] the page said its host was gone ${Date.now() - killed} ms after the kill`);
  await page.locator(".tabs-scroll .tab .status-dot.disconnected").waitFor({ timeout: 3000 });
  assert.match(await page.locator(".host-link-lost").innerText(), /quillo-serve/);
  // A call fails at once instead of waiting for a host that is not there.
  const started = Date.now();
  const r = await callIn(page, "SessionsAPI", "WriteInput", ["any", "x"]);
  assert.deepEqual(r, { ok: false, e: "connection to the back end lost" });
  assert.ok(Date.now() - started < 1000);
  // With nothing live any more, leaving does not ask.
  let askedAgain = false;
  page.on("dialog", (d) => {
    askedAgain = true;
    void d.dismiss();
  });
  await page.close({ runBeforeUnload: true });
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(askedAgain, false);
});
