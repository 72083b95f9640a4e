// Faults of the page found by trying it, each measured in headless Chromium against
// quillo-serve: the connection form inside its dialog, the home screen's mode menu, where the
// connection picker opens, the find highlight after the bar closes, wide characters, quick
// connect after a failure, the tab restore after a failed first load, and a smart command
// typed while keystrokes are still on their way. Local shells are real; quick connect uses
// the test sshd.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServe, launchChromium, must, methodIds, stopAll, top } from "./harness.mjs";
import { socketProxy } from "./socket_proxy.mjs";
import { isolatedConfig, servicesMissing, sshEnv, typeLine, visibleRows, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : false;
const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");
let serve, browser, page, work;

before(async () => {
  if (skip) return;
  fs.mkdirSync(artifacts, { recursive: true });
  work = isolatedConfig();
  // The host's shells start in a home of their own (no login scripts of this machine's user).
  const home = process.env.HOME;
  process.env.HOME = work;
  serve = await startServe();
  process.env.HOME = home;
  browser = await launchChromium();
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

// A fresh page with empty local storage (unless kept); `route` (optional) sees every
// message the page sends and forwards it. Pages open through the socket proxy either way,
// so they share one origin's storage.
async function openFresh({ language = "en", theme = "dark", route, keepStorage = false } = {}) {
  await page?.close();
  page = await browser.context.newPage();
  if (!keepStorage) await page.addInitScript(() => localStorage.clear());
  const proxy = await socketProxy(serve);
  proxy.route(
    route &&
      ((ws) => {
        const server = ws.connectToServer();
        ws.onMessage((text) => route(String(text), (t) => server.send(t), (t) => ws.send(t)));
      }),
  );
  await page.goto(proxy.address);
  await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
  await must(page, "SettingsAPI", "Update", [{ language, theme }]);
  await page.evaluate(() => window.quillo.stores.settings.getState().load());
  await page.waitForFunction(([l, t]) => {
    const v = window.quillo.stores.settings.getState().view;
    return v?.language === l && v?.theme === t;
  }, [language, theme]);
}

const methodName = new Map(Object.entries(methodIds).map(([name, id]) => [id, name]));
const callName = (text) => {
  try {
    const m = JSON.parse(text);
    return m.t === "call" ? methodName.get(m.m) : undefined;
  } catch {
    return undefined;
  }
};

async function openLocal() {
  await page.locator(".tabs-actions button").first().click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 15000 });
  await waitRow(page, (r) => /[$#] ?$/.test(r));
}

// Boxes of every drawn element under `inside` that reach out of it, by more than half a pixel.
const spills = (inside) =>
  page.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll(`${sel} *`)) {
      const b = el.getBoundingClientRect();
      if (b.width === 0 || b.height === 0) continue;
      if (b.left < box.left - 0.5 || b.right > box.right + 0.5 || b.top < box.top - 0.5 || b.bottom > box.bottom + 0.5) {
        out.push(`${el.tagName.toLowerCase()}.${el.className}: ${Math.round(b.left - box.left)}..${Math.round(b.right - box.right)}`);
      }
    }
    return out;
  }, inside);

test("the new-connection form stays inside its dialog in both themes and languages", { skip }, async () => {
  for (const theme of ["dark", "light"]) {
    for (const language of ["zh", "en"]) {
      await openFresh({ language, theme });
      await page.locator(".home-actions .btn").nth(1).click();
      await page.locator(".conn-form").waitFor();
      assert.deepEqual(await spills(".modal.conn-form-modal"), [], `${theme} ${language}`);
      await page.screenshot({ path: path.join(artifacts, `conn-form-${theme}-${language}.png`) });
    }
  }
});

test("the home screen's mode chips keep one line and Escape closes their menu", { skip }, async () => {
  for (const language of ["zh", "en"]) {
    await openFresh({ language });
    await page.locator(".mode-btn").click();
    const menu = page.locator(".mode-menu");
    await menu.waitFor();
    const heights = await menu.locator(".chip").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
    assert.equal(heights.length, 2);
    for (const h of heights) assert.ok(h <= 30, `${language}: a chip ${h}px high wraps its text`);
    assert.deepEqual(await spills(".mode-menu"), [], language);
    await page.screenshot({ path: path.join(artifacts, `home-mode-menu-${language}.png`) });
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached", timeout: 2000 });
  }
});

test("the connection picker opens under its button", { skip }, async () => {
  await openFresh();
  for (const tabs of [0, 3]) {
    for (let i = 0; i < tabs; i++) await page.locator(".tabs-actions button").first().click();
    const button = page.locator("[data-picker-anchor]");
    await button.click();
    const picker = page.locator(".conn-picker");
    await picker.waitFor();
    const b = await button.boundingBox();
    const p = await picker.boundingBox();
    assert.ok(p.y >= b.y + b.height && p.y <= b.y + b.height + 8, `top ${p.y} under the button's bottom ${b.y + b.height}`);
    assert.ok(Math.abs(p.x - b.x) <= 1, `left ${p.x} at the button's ${b.x}`);
    await page.screenshot({ path: path.join(artifacts, `picker-${tabs}-tabs.png`) });
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });
  }
});

test("closing the find bar leaves no highlight and no selected match", { skip }, async () => {
  await openFresh();
  await openLocal();
  await typeLine(page, "echo needle");
  await waitRow(page, (r) => r === "needle");
  const marks = () => page.evaluate(() => document.querySelectorAll(".term-host.visible .xterm-find-result-decoration, .term-host.visible .xterm-selection div").length);
  for (const close of ["Escape", "button"]) {
    await page.locator(".session-kind").click();
    await page.keyboard.press("Control+f");
    const bar = page.locator(".term-find-bar input");
    await bar.fill("needle");
    await bar.press("Shift+Enter");
    await bar.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".term-host.visible .xterm-selection div").length > 0, null, { timeout: 5000 });
    if (close === "Escape") await bar.press("Escape");
    else await page.locator('.term-find-bar button[aria-label="Close find"]').click();
    await page.locator(".term-find-bar").waitFor({ state: "detached" });
    await page.waitForTimeout(100);
    assert.equal(await marks(), 0, `closed by ${close}`);
  }
});

test("CJK and emoji take two cells each", { skip }, async () => {
  await openFresh();
  await openLocal();
  await typeLine(page, "printf '0123456789\\nA中文😀B\\n'");
  await waitRow(page, (r) => r === "A中文😀B");
  await page.screenshot({ path: path.join(artifacts, "terminal-wide-chars.png") });
  // Where each character is drawn, in cells from the row's first one.
  const cells = await page.evaluate(() => {
    const rows = [...document.querySelectorAll(".term-host.visible .xterm-rows > div")];
    const x = (row, ch) => {
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const i = n.data.indexOf(ch);
        if (i < 0) continue;
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + ch.length);
        return r.getBoundingClientRect().left;
      }
      return NaN;
    };
    const digits = rows.find((r) => r.textContent.trim() === "0123456789");
    const wide = rows.find((r) => r.textContent.trim() === "A中文😀B");
    const cell = (x(digits, "9") - x(digits, "0")) / 9;
    return { B: (x(wide, "B") - x(wide, "A")) / cell, emoji: (x(wide, "😀") - x(wide, "A")) / cell };
  });
  assert.equal(Math.round(cells.emoji), 5);
  assert.equal(Math.round(cells.B), 7);
});

test("quick connect keeps target and password after a failure; a later success clears the banner", { skip: skip || (ssh ? false : "QUILLO_TEST_SSH_* not set") }, async () => {
  await openFresh();
  const target = `${ssh.user}@${ssh.host}:${ssh.port}`;
  await page.fill(".quick-target", target);
  await page.fill(".quick-password", "wrong-password");
  await page.click(".quick-go");
  await page.locator(".banner").waitFor({ timeout: 20000 });
  await page.locator(".quick-target").waitFor();
  assert.equal(await page.inputValue(".quick-target"), target);
  assert.equal(await page.inputValue(".quick-password"), "wrong-password");

  await page.fill(".quick-password", ssh.password);
  await page.click(".quick-go");
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  assert.equal(await page.locator(".banner").count(), 0);
});

test("tabs come back at the first successful connection load after a failed one", { skip }, async () => {
  await openFresh();
  await page.evaluate(() => localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: 0, tabs: [{ kind: "local", connectionId: "" }] })));
  let failList = true;
  await openFresh({
    keepStorage: true,
    route: (text, toServer, toPage) => {
      if (failList && callName(text) === "ConnectionsAPI.List") {
        failList = false;
        return toPage(JSON.stringify({ t: "ret", id: JSON.parse(text).id, ok: false, e: "connection to the back end lost" }));
      }
      toServer(text);
    },
  });
  await page.locator(".banner", { hasText: "connection to the back end lost" }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(".tabs-scroll .tab").count(), 0);
  // Nothing saved before the restore: the stored tabs are still there.
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("varnel.restoreTabs"))).tabs.length, 1);

  // Saving a connection loads the list again, successfully this time.
  await page.locator(".home-actions .btn").nth(1).click();
  const form = page.locator(".conn-form");
  await form.locator('input[name="host"]').fill("192.0.2.9");
  await form.locator('input[name="user"]').fill("ops");
  await form.getByRole("button", { name: "Save", exact: true }).click();
  await page.locator(".tabs-scroll .tab").first().waitFor({ timeout: 15000 });
  assert.deepEqual(await page.evaluate(() => window.quillo.stores.tabs.getState().tabs.map((t) => t.kind)), ["local"]);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("varnel.restoreTabs")).active === 0);
});

test("a smart command's line is typed after the keystrokes still on their way", { skip }, async () => {
  await must(page, "SettingsAPI", "SetSmartCommands", [[{ id: "", name: "mark", command: "echo SMART-$((40+2))", dirs: [{ path: "/tmp", kind: "local" }], background: false }]]);
  let hold = false;
  await openFresh({
    // The first keystroke's write is held back a while, as a slow link would.
    route: (text, toServer) => {
      if (hold && callName(text) === "SessionsAPI.WriteInput") {
        hold = false;
        setTimeout(() => toServer(text), 800);
        return;
      }
      toServer(text);
    },
  });
  await openLocal();
  hold = true;
  await page.locator(".term-host.visible .xterm-helper-textarea").focus();
  await page.keyboard.type("echo one;");
  await page.locator(".smart-btn", { hasText: "mark" }).click();
  await page.locator(".smart-dir-run").click();
  await waitRow(page, (r) => r === "SMART-42");
  const rows = await visibleRows(page);
  const one = rows.indexOf("one");
  assert.ok(one >= 0 && one < rows.indexOf("SMART-42"), `typed keys ran after the smart line:\n${rows.join("\n")}`);
});
