// The page's frame in headless Chromium against quillo-serve: tabs, the strip's overflow and
// dragging, shortcuts, themes, language, restore, the window title and the home screen.
// The settings and connections services are the host's own; the sessions and browser
// services, and the SSH dial, are answered here on the page's socket until the host binds
// them. Every call is recorded on the way.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, top, must, routeCalls, stopAll } from "./harness.mjs";

// The host gets a data folder of its own (it inherits this environment).
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-frame-"));
process.env.XDG_CONFIG_HOME = home;
process.env.XDG_DATA_HOME = path.join(home, "data");

const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");

// The stand-in services, with state that lives across page reloads like the back end's.
function services() {
  const s = { titles: [], nextId: 0 };
  const info = (kind, host, user) => ({ id: `sess-${++s.nextId}`, host, user, title: host, kind, cols: 80, rows: 24 });
  const table = {
    "SessionsAPI.OpenLocal": () => info("local", "localhost", "me"),
    "SessionsAPI.OpenSessionDirect": (spec) => info("ssh", spec.host, spec.user),
    "SessionsAPI.LaunchLocal": () => null,
    "SessionsAPI.Resize": () => null,
    "SessionsAPI.WriteInput": () => null,
    "SessionsAPI.Disconnect": () => null,
    // Stands in for an SSH server: every dial succeeds.
    "ConnectionsAPI.Dial": () => {
      if (s.dialError) throw new Error(s.dialError);
      return null;
    },
    "SessionsAPI.SetWindowTitle": (title) => (s.titles.push(title), null),
    "BrowserAPI.CloseTab": () => null,
    "BrowserAPI.Hide": () => null,
    // Split shells in the dock: opened and closed, with no output.
    "ContainersAPI.OpenDockSession": () => ({ id: `dock-${++s.nextId}` }),
    "ContainersAPI.ExecResize": () => null,
    "ContainersAPI.ExecWrite": () => null,
    "ContainersAPI.ExecClose": () => null,
    // A login test that succeeds without telling the key.
    "ConnectionsAPI.Test": () => ({ ok: true, fingerprint: "", message: "" }),
  };
  return Object.assign(s, { table });
}

let serve, browser, fake, page;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  serve = await startServe();
  browser = await launchChromium();
});

after(async () => {
  await stopAll(browser, serve);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

// A fresh page with fresh services and empty local storage for every test.
beforeEach(async () => {
  await page?.close();
  fake = services();
  page = await browser.context.newPage();
  const routed = await routeCalls(serve, fake.table);
  fake.calls = routed.calls;
  await page.goto(routed.address);
  await page.evaluate(() => localStorage.clear());
  await load();
  // Back to no saved connections, the dark theme and Chinese.
  for (const c of (await must(page, "ConnectionsAPI", "List", [])) ?? []) await must(page, "ConnectionsAPI", "Delete", [c.id]);
  await must(page, "SettingsAPI", "Update", [{ theme: "dark", language: "zh" }]);
  await load();
  fake.calls.length = 0;
});

// Saves connection i through the host's connections service; returns the stored record.
function saveConnection(i, password = "") {
  const conn = { id: "", name: i % 2 ? `server ${i}` : "", host: `host${i}`, port: i === 2 ? 0 : 2200 + i, user: "ops", authMode: "password", createdAt: "0001-01-01T00:00:00Z", updatedAt: "0001-01-01T00:00:00Z" };
  return must(page, "ConnectionsAPI", "Save", [conn, password ? { password } : {}]);
}

const setTheme = (theme) => must(page, "SettingsAPI", "Update", [{ theme }]);

async function load() {
  await page.reload();
  await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
  await page.waitForFunction(() => window.quillo.stores.settings.getState().view !== null, null, { timeout: 15000 });
}

const tabTitles = () => page.$$eval(".tabs-scroll .tab .tab-title", (els) => els.map((e) => e.textContent));
const activeTitle = () => page.$eval(".tab.active .tab-title", (e) => e.textContent).catch(() => null);
const mod = "Control";

// Opening or closing a terminal's tab takes a round trip to the service, so tests wait for the strip.
async function waitTabs(n) {
  await page.waitForFunction((n) => document.querySelectorAll(".tabs-scroll .tab").length === n, n);
}

async function openLocalTabs(n) {
  for (let i = 0; i < n; i++) await page.click('button[aria-label="新建标签"]');
  await waitTabs(n);
}

test("the home screen in both themes, with the six most recent connections", async () => {
  for (let i = 0; i < 8; i++) await saveConnection(i);
  await load();
  await page.waitForSelector(".recent-item");
  const names = await page.$$eval(".recent-name", (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ["server 7", "ops@host6", "server 5", "ops@host4", "server 3", "ops@host2"]);
  assert.equal(await page.$eval(".recent-item:last-child .recent-addr", (e) => e.textContent), "ops@host2:22");
  assert.equal(await page.textContent(".home-sub"), "SSH 终端与智能助手");
  assert.equal(await page.isDisabled(".quick-go"), true);
  assert.equal(await page.$eval(".quick-target", (e) => getComputedStyle(e).fontFamily.startsWith('"JetBrains Mono"')), true);
  await page.screenshot({ path: path.join(artifacts, "home-dark.png") });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(18, 18, 23)");

  await setTheme("light");
  await load();
  await page.waitForSelector(".recent-item");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(242, 242, 245)");
  await page.screenshot({ path: path.join(artifacts, "home-light.png") });
});

test("theme and language follow the settings at once; system follows the colour scheme", async () => {
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const setting = (name, value) => page.evaluate(([n, v]) => window.quillo.stores.settings.getState()[n](v), [name, value]);
  await setting("setTheme", "light");
  assert.equal(await theme(), "light");
  await page.emulateMedia({ colorScheme: "light" });
  await setting("setTheme", "system");
  assert.equal(await theme(), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(18, 18, 23)");

  await setting("setCustomAccent", "#7aa2f7");
  await setting("setCustomMode", "light");
  await setting("setTheme", "custom");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent")), "#0e57f1");
  await page.waitForTimeout(300); // let the buttons' colour transitions finish
  await page.screenshot({ path: path.join(artifacts, "home-custom-light.png") });
  await setting("setTheme", "dark");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent")), "");

  const loaded = await page.evaluate(() => (window.__marker = performance.timeOrigin));
  await setting("setLanguage", "en");
  assert.equal(await page.textContent(".home-sub"), "SSH terminal with an AI assistant");
  assert.equal(await page.getAttribute(".toolbar button:last-child", "title"), "Settings");
  assert.equal(await page.evaluate(() => window.__marker), loaded, "no reload");
  await setting("setLanguage", "zh");
  assert.equal(await page.textContent(".home-sub"), "SSH 终端与智能助手");
});

test("the home screen, picker, form and fixed tab titles read in the page's language", async () => {
  const setLanguage = (v) => page.evaluate((l) => window.quillo.stores.settings.getState().setLanguage(l), v);
  await saveConnection(1, "pw");
  await load();
  const texts = {
    zh: { mode: "密码", connectTo: "连接到 ops@host1", namePh: "如 prod-web-1", ok: "连接成功 — 已连接" },
    en: { mode: "Password", connectTo: "Connect to ops@host1", namePh: "e.g. prod-web-1", ok: "OK — connected" },
  };
  for (const [language, want] of Object.entries(texts)) {
    await setLanguage(language);
    assert.equal((await page.textContent(".mode-btn")).trim(), want.mode, language);
    await page.click("[data-picker-anchor]");
    assert.equal(await page.getAttribute(".picker-entry .picker-connect", "title"), want.connectTo, language);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".conn-picker", { state: "detached" });
    await page.click(".home-actions .btn >> nth=1");
    const form = page.locator(".conn-form");
    assert.equal(await form.locator('input[name="name"]').getAttribute("placeholder"), want.namePh, language);
    await form.locator('input[name="user"]').fill("ops");
    await form.locator("button", { hasText: language === "zh" ? "测试" : "Test" }).click();
    assert.equal(await form.locator(".conn-form-ok").textContent(), want.ok, language);
    await page.screenshot({ path: path.join(artifacts, `conn-form-test-ok-${language}.png`) });
    await form.locator("button", { hasText: language === "zh" ? "取消" : "Cancel" }).click();
    await form.waitFor({ state: "detached" });
  }

  // Tabs with fixed names are renamed by a switch of language while they are open.
  await setLanguage("zh");
  await page.click('button[aria-label="数据库"]');
  await page.click('button[aria-label="设置"]');
  assert.deepEqual(await tabTitles(), ["数据库", "设置"]);
  await setLanguage("en");
  assert.deepEqual(await tabTitles(), ["Database", "Settings"]);
  await page.keyboard.press(`${mod}+Digit1`);
  assert.equal(await page.textContent(".session-header .session-title"), "Database");
  assert.equal(await page.title(), "Database — quillo");
});

// A focused terminal takes Control and a key as its own input, so the focus leaves it first.
async function shortcut(keys) {
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press(keys);
}

test("tabs open, close and set the window title; shortcuts work by key position", async () => {
  assert.equal(await page.title(), "quillo");
  await openLocalTabs(2);
  await page.click('button[aria-label="新建浏览器标签"]');
  assert.deepEqual(await tabTitles(), ["本地终端", "本地终端", "浏览器"]);
  assert.equal(await page.title(), "浏览器 — quillo");
  assert.equal(fake.titles.at(-1), "浏览器 — quillo");
  assert.equal(await page.isVisible(".home"), false);

  await shortcut(`${mod}+Digit1`);
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().activeId), "sess-1");
  // Ctrl+5 with three tabs is left alone.
  const suppressed = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { code: "Digit5", ctrlKey: true, cancelable: true, bubbles: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(suppressed, false);
  await shortcut(`${mod}+KeyT`);
  await waitTabs(4);
  await shortcut(`${mod}+KeyW`);
  await waitTabs(3);
  assert.ok(fake.calls.some(([n, a]) => n === "SessionsAPI.Disconnect" && a[0] === "sess-3"));

  // Closing the active middle tab activates the one to its right.
  await shortcut(`${mod}+Digit2`);
  await page.click(".tab.active .tab-close");
  await waitTabs(2);
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().tabs.find((t) => t.sessionId === window.quillo.stores.tabs.getState().activeId).kind), "browser");
  await page.click(".tab.active .tab-close");
  await waitTabs(1);
  await page.click(".tab.active .tab-close");
  await page.waitForSelector(".home");
  assert.equal(await page.title(), "quillo");
  assert.equal(fake.titles.at(-1), "quillo");
  await shortcut(`${mod}+KeyW`); // nothing to close
  assert.equal((await tabTitles()).length, 0);
});

test("the dock shows only under terminal tabs and keeps its shells while hidden", async () => {
  await openLocalTabs(1);
  await shortcut(`${mod}+KeyD`);
  await page.waitForSelector("[data-dock] .dock-tab");
  const key = await page.getAttribute("[data-dock] .dock-tab", "data-dock-tab");
  const dockVisible = () => page.isVisible("[data-dock]");
  await page.click('button[aria-label="设置"]');
  await page.waitForSelector(".tab-content.kind-settings");
  assert.equal(await dockVisible(), false);
  await page.screenshot({ path: path.join(artifacts, "dock-under-settings.png") });
  await page.click('button[aria-label="数据库"]');
  await page.waitForSelector(".tab-content.kind-database:not([hidden])");
  assert.equal(await dockVisible(), false);
  await shortcut(`${mod}+Digit1`);
  assert.equal(await dockVisible(), true);
  // The same shell, not a new one: nothing was opened or closed on the way.
  assert.equal(await page.getAttribute("[data-dock] .dock-tab", "data-dock-tab"), key);
  assert.equal(fake.calls.filter(([n]) => n === "ContainersAPI.OpenDockSession").length, 1);
  assert.equal(fake.calls.filter(([n]) => n === "ContainersAPI.ExecClose").length, 0);
  await page.screenshot({ path: path.join(artifacts, "dock-under-terminal.png") });
});

test("dragging a tab moves it only past 5 px", async () => {
  await openLocalTabs(3);
  await page.evaluate(() => window.quillo.stores.tabs.getState().tabs.forEach((t, i) => window.quillo.stores.tabs.getState().rename(t.sessionId, `t${i + 1}`)));
  const box = async (i) => (await page.$$(".tabs-scroll .tab"))[i].boundingBox();
  const first = await box(0);
  await page.mouse.move(first.x + 20, first.y + 10);
  await page.mouse.down();
  await page.mouse.move(first.x + 24, first.y + 10);
  await page.mouse.up();
  assert.deepEqual(await tabTitles(), ["t1", "t2", "t3"]);
  assert.equal(await activeTitle(), "t1");

  const third = await box(2);
  await page.mouse.move(first.x + 20, first.y + 10);
  await page.mouse.down();
  await page.mouse.move(first.x + 40, first.y + 10, { steps: 3 });
  await page.mouse.move(third.x + third.width - 5, first.y + 10, { steps: 8 });
  await page.mouse.up();
  assert.deepEqual(await tabTitles(), ["t2", "t3", "t1"]);
  // The release after a drag does not count as a click on another tab.
  assert.equal(await activeTitle(), "t1");
});

test("a narrow window shows the overflow button with exactly the hidden tabs", async () => {
  await page.setViewportSize({ width: 640, height: 600 });
  await openLocalTabs(9);
  await page.keyboard.press(`${mod}+Digit1`);
  const hidden = await page.evaluate(() => {
    const strip = document.querySelector(".tabs-scroll").getBoundingClientRect();
    const actions = document.querySelector(".tabs-actions").getBoundingClientRect();
    return [...document.querySelectorAll(".tabs-scroll .tab")]
      .filter((t) => {
        const r = t.getBoundingClientRect();
        return r.left < strip.left - 1 || r.right > strip.right - actions.width + 1;
      })
      .map((t) => t.dataset.tabId);
  });
  assert.ok(hidden.length >= 3, `hidden: ${hidden}`);
  assert.equal(await page.getAttribute(".overflow-btn", "title"), `更多标签 (${hidden.length})`);
  await page.hover(".overflow-btn");
  const listed = await page.$$eval(".overflow-item", (els) => els.map((e) => e.dataset.tabId));
  await page.screenshot({ path: path.join(artifacts, "tabs-overflow.png") });
  assert.deepEqual(listed, hidden);
  // Choosing the last hidden tab activates it and brings it into view.
  await page.click(`.overflow-item[data-tab-id="${hidden.at(-1)}"]`);
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().activeId), hidden.at(-1));
  const inView = await page.evaluate((id) => {
    const strip = document.querySelector(".tabs-scroll").getBoundingClientRect();
    const actions = document.querySelector(".tabs-actions").getBoundingClientRect();
    const r = document.querySelector(`.tab[data-tab-id="${id}"]`).getBoundingClientRect();
    return r.left >= strip.left - 1 && r.right <= strip.right - actions.width + 1;
  }, hidden.at(-1));
  assert.equal(inView, true);
  await page.mouse.move(300, 300);
  await page.waitForSelector(".overflow-menu", { state: "detached", timeout: 2000 });
  await page.setViewportSize({ width: 1600, height: 600 });
  await page.waitForSelector(".overflow-btn", { state: "detached", timeout: 2000 });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test("tabs and the active one come back after a reload; badges number shared connections", async () => {
  const c1 = await saveConnection(1, "pw");
  const c3 = await saveConnection(3, "pw");
  await load();
  await page.click(".recent-item >> text=server 1");
  await waitTabs(1);
  await page.click('button[aria-label="新建标签"]');
  await waitTabs(2);
  await page.click('button[aria-label="新建浏览器标签"]');
  await page.keyboard.press(`${mod}+Digit2`);
  assert.deepEqual(await tabTitles(), ["server 1", "本地终端", "浏览器"]);

  await load();
  await page.waitForFunction(() => document.querySelectorAll(".tabs-scroll .tab").length === 3, null, { timeout: 15000 });
  assert.deepEqual(await tabTitles(), ["server 1", "本地终端", "浏览器"]);
  assert.equal(await activeTitle(), "本地终端");
  const opened = fake.calls.filter(([n]) => n === "ConnectionsAPI.OpenSession").map(([, a]) => a);
  assert.deepEqual(opened, [[c1.id, 80, 24], [c1.id, 80, 24]]);

  // A second tab of the same saved connection, and one of another: badges 1 and 2 only.
  await page.evaluate(([id1, id3]) => {
    const tabs = window.quillo.stores.tabs.getState();
    tabs.openTab({ sessionId: "x1", title: "server 1", connectionId: id1, kind: "ssh", status: "connecting" });
    tabs.openTab({ sessionId: "x3", title: "server 3", connectionId: id3, kind: "ssh", status: "connecting" });
  }, [c1.id, c3.id]);
  const badges = await page.$$eval(".tabs-scroll .tab", (els) => els.map((e) => e.querySelector(".badge")?.textContent ?? ""));
  assert.deepEqual(badges, ["1", "", "", "2", ""]);
  await page.evaluate(() => window.quillo.stores.tabs.getState().setStatus("x1", "connected"));
  await page.hover(".tabs-scroll .tab >> nth=1");
  await page.screenshot({ path: path.join(artifacts, "tabs-dark.png"), clip: { x: 0, y: 0, width: 1280, height: 120 } });
});

test("quick connect opens a direct SSH tab; bad targets and missing passwords are handled", async () => {
  await page.fill(".quick-target", "root@");
  await page.click(".quick-go");
  assert.equal(await page.textContent(".banner-text"), "无效的目标，请输入 user@host:port");
  await page.click('.banner button[aria-label="关闭"]');

  await page.fill(".quick-target", "admin@srv1:2222");
  await page.fill(".quick-password", "s3cret");
  await page.click(".quick-go");
  await page.waitForSelector(".tabs-scroll .tab");
  assert.deepEqual(await tabTitles(), ["admin@srv1"]);
  const [, args] = fake.calls.find(([n]) => n === "SessionsAPI.OpenSessionDirect");
  assert.deepEqual(args, [{ host: "srv1", port: 2222, user: "admin", authMode: "password", password: "s3cret", privateKey: "", passphrase: "" }, 80, 24]);
  await page.click(".tab.active .tab-close");

  // Agent mode sends no password.
  await page.click(".mode-btn");
  await page.click('.mode-menu button:has-text("SSH 代理")');
  assert.equal(await page.isVisible(".quick-password"), false);
  await page.fill(".quick-target", "srv2");
  await page.click(".quick-go");
  await page.waitForSelector(".tabs-scroll .tab");
  const direct = fake.calls.filter(([n]) => n === "SessionsAPI.OpenSessionDirect").at(-1)[1][0];
  assert.deepEqual([direct.user, direct.host, direct.port, direct.authMode, direct.password], ["root", "srv2", 22, "agent", ""]);
});

test("a connection whose login fails hands the focus back to the tab it was opened from", async () => {
  await saveConnection(1, "pw");
  await load();
  await openLocalTabs(3);
  await shortcut(`${mod}+Digit1`);
  const first = await page.evaluate(() => window.quillo.stores.tabs.getState().activeId);
  fake.dialError = "ssh: unable to authenticate: permission denied (password)";
  await page.click("[data-picker-anchor]");
  await page.click(".picker-entry .picker-connect");
  await page.waitForSelector(".banner-text >> text=permission denied");
  await waitTabs(3);
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().activeId), first);
});

test("a saved connection without a stored password asks for it", async () => {
  const c1 = await saveConnection(1);
  await load();
  await page.click(".recent-item");
  await page.waitForSelector(".password-prompt");
  assert.equal(await page.textContent(".prompt-title"), "输入 ops@host1 的密码");
  await page.screenshot({ path: path.join(artifacts, "password-prompt.png") });
  await page.keyboard.press("Enter"); // empty: nothing happens
  assert.equal(fake.calls.filter(([n]) => n === "ConnectionsAPI.OpenSessionWithSecret").length, 0);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".password-prompt", { state: "detached" });

  await page.click(".recent-item");
  await page.fill(".password-prompt input", "pw");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".password-prompt", { state: "detached" });
  assert.deepEqual(fake.calls.find(([n]) => n === "ConnectionsAPI.OpenSessionWithSecret")[1], [c1.id, { password: "pw" }, 80, 24]);
  assert.deepEqual(await tabTitles(), ["server 1"]);
});
