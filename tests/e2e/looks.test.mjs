// Every screen, dialog and popover the page can reach, in headless Chromium against
// quillo-serve, at the smallest window (720×480) and at 1280×800, in both languages and both
// themes. For each: nothing is drawn outside the window or outside its dialog (what does not
// fit scrolls inside a box that does), every visible form control has the theme's look (no
// native appearance, no browser-default background), and the Chinese page shows no English
// sentence of the page's own English table. The screens that need a session use the test
// sshd (and its Docker engine); the workbench uses the test PostgreSQL. Screenshots go to
// BUILD/e2e-screens/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { startServe, launchChromium, openPage, openSettings, must, setLook, stopAll, top, buildDir } from "./harness.mjs";
import { connectFromPicker, isolatedConfig, servicesMissing, sshEnv } from "./terminal_page.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : false;
const env = process.env;
const screens = path.join(buildDir, "e2e-screens");
const sizes = [
  { width: 1280, height: 800 },
  { width: 720, height: 480 },
];
const languages = ["zh", "en"];
const themes = ["dark", "light"];
const container = `quillo-looks-${process.pid}`;
let serve, browser, page, work, english, sshBox, pgConn, homeFile;

const docker = (...args) => execFileSync("docker", args, { encoding: "utf8", timeout: 60000, env: { ...env, DOCKER_HOST: env.QUILLO_TEST_DOCKER_HOST } }).trim();

// The page's own English texts that are not also its Chinese ones, each as a pattern of a
// whole text node ("{name}" stands for any text). Bundled from the page's tables by esbuild
// (Vite's own), so the check reads what the page reads.
async function englishSentences() {
  const require = createRequire(path.join(top, "frontend/package.json"));
  const esbuild = require("esbuild");
  const out = await esbuild.build({
    stdin: { contents: 'import "./src/texts"; export { en, zh } from "./src/i18n/tables";', resolveDir: path.join(top, "frontend"), loader: "ts" },
    bundle: true,
    format: "esm",
    write: false,
    platform: "neutral",
    logLevel: "silent",
  });
  const { en, zh } = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`);
  const sentences = [];
  for (const [key, text] of Object.entries(en)) {
    // A sentence: at least two words of letters, and not the same in the Chinese table.
    if (zh[key] === text || !/[A-Za-z]{2,}[^A-Za-z]+[A-Za-z]{2,}/.test(text.replace(/\{\w+\}/g, ""))) continue;
    const pattern = text
      .split(/\{\w+\}/)
      .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
      .join("[\\s\\S]*");
    sentences.push({ key, pattern: `^${pattern}$` });
  }
  return sentences;
}

// Runs in the page: the faults of what is drawn now. `dialogs` are the selectors of the boxes
// whose insides must stay inside them.
function faultsInPage({ dialogs, english, chinese }) {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
  const shown = (el) => {
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    const b = el.getBoundingClientRect();
    return b.width > 0 && b.height > 0;
  };
  // The terminal's and the editors' own insides (hidden helper fields, measuring boxes) are theirs.
  const foreign = (el) => !!el.closest(".xterm, .cm-scroller");
  const clips = (el, axis) => {
    const s = getComputedStyle(el);
    return (axis === "x" ? s.overflowX : s.overflowY) !== "visible";
  };
  const boxes = [...new Set(dialogs.flatMap((sel) => [...document.querySelectorAll(sel)]))].filter(shown);
  const win = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const outside = (b, r) => b.left < r.left - 0.5 || b.right > r.right + 0.5 || b.top < r.top - 0.5 || b.bottom > r.bottom + 0.5;
  for (const box of boxes) {
    const frame = box.getBoundingClientRect();
    if (outside(frame, win)) faults.push(`${name(box)} reaches outside the window`);
    // Its buttons stay in view, however far its content scrolls.
    for (const row of box.querySelectorAll(".dialog-buttons, .conn-form-buttons, .containers-dialog-buttons")) {
      if (shown(row) && outside(row.getBoundingClientRect(), frame)) faults.push(`the buttons of ${name(box)} are out of its view`);
    }
  }
  for (const el of document.body.querySelectorAll("*")) {
    if (foreign(el) || !shown(el)) continue;
    const b = el.getBoundingClientRect();
    // Within the nearest dialog, or the window; an ancestor that clips an axis (and so
    // scrolls or cuts what spills) answers for that axis instead.
    const dialog = boxes.find((d) => d !== el && d.contains(el));
    const frame = dialog ? dialog.getBoundingClientRect() : win;
    const fixed = getComputedStyle(el).position === "fixed";
    for (const axis of ["x", "y"]) {
      let clipped = false;
      for (let a = el.parentElement; a && a !== document.body && !fixed; a = a.parentElement) {
        if (clips(a, axis)) {
          clipped = true;
          break;
        }
        if (a === dialog) break;
      }
      if (clipped) continue;
      const out = axis === "x" ? b.left < frame.left - 0.5 || b.right > frame.right + 0.5 : b.top < frame.top - 0.5 || b.bottom > frame.bottom + 0.5;
      if (out) faults.push(`${name(el)} reaches outside ${dialog ? name(dialog) : "the window"} (${axis}: ${Math.round(axis === "x" ? b.left : b.top)}..${Math.round(axis === "x" ? b.right : b.bottom)})`);
    }
  }
  // Form controls: no native look, and not the browser's own background.
  const reference = document.createElement("div");
  reference.style.cssText = "position:fixed;left:-10000px;top:0";
  document.body.append(reference);
  for (const el of document.body.querySelectorAll("input, select, textarea, button")) {
    if (foreign(el) || el.type === "hidden" || !shown(el)) continue;
    const s = getComputedStyle(el);
    const same = document.createElement(el.tagName);
    if (el.type && el.tagName === "INPUT") same.type = el.type;
    same.style.all = "revert";
    reference.append(same);
    const native = getComputedStyle(same);
    if (s.appearance !== "none" && s.appearance !== "") faults.push(`${name(el)} has the native appearance "${s.appearance}"`);
    if (s.backgroundColor === native.backgroundColor && s.backgroundImage === native.backgroundImage && s.borderTopStyle === native.borderTopStyle && s.borderTopColor === native.borderTopColor) {
      faults.push(`${name(el)} keeps the browser's background ${s.backgroundColor}`);
    }
  }
  reference.remove();
  // A placeholder is read whole: its text fits the field's inside.
  const measure = document.createElement("canvas").getContext("2d");
  for (const el of document.body.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (foreign(el) || el.value !== "" || !shown(el)) continue;
    const s = getComputedStyle(el);
    measure.font = s.font;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    const need = measure.measureText(el.getAttribute("placeholder")).width;
    if (el.tagName === "TEXTAREA") {
      // A text area wraps its placeholder: it is cut when the lines need more height than it has.
      const line = parseFloat(s.lineHeight) || parseFloat(s.fontSize) * 1.2;
      const height = el.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom);
      const lines = Math.ceil(need / room);
      if (lines * line > height + 1) faults.push(`the placeholder of ${name(el)} is cut (${lines} lines of text in ${Math.round(height)} px)`);
      continue;
    }
    if (need > room + 1) faults.push(`the placeholder of ${name(el)} is cut (${Math.round(need)} px of text in ${Math.round(room)} px)`);
  }
  // No text is squeezed into a column of one character per line.
  const lines = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = lines.nextNode(); n; n = lines.nextNode()) {
    const chars = [...n.textContent.replace(/\s+/g, "")];
    if (chars.length < 3 || !n.parentElement || foreign(n.parentElement) || !shown(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rows = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (rows.size >= chars.length) faults.push(`"${n.textContent.trim().slice(0, 40)}" in ${name(n.parentElement)} wraps one character per line`);
  }
  // The settings menu scrolls its last entry into view above the update footer.
  const nav = document.querySelector(".settings-nav ul");
  const footer = document.querySelector(".update-footer");
  if (nav && shown(nav) && nav.lastElementChild) {
    const top = nav.scrollTop;
    nav.scrollTop = nav.scrollHeight;
    const last = nav.lastElementChild.getBoundingClientRect();
    const floor = Math.min(nav.getBoundingClientRect().bottom, footer && shown(footer) ? footer.getBoundingClientRect().top : Infinity, window.innerHeight);
    if (last.bottom > floor + 0.5) faults.push(`the last settings entry ends at ${Math.round(last.bottom)}, below ${Math.round(floor)} where it can be seen`);
    nav.scrollTop = top;
  }
  if (chinese) {
    const patterns = english.map((e) => ({ ...e, re: new RegExp(e.pattern) }));
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      if (text === "" || !n.parentElement || foreign(n.parentElement) || !shown(n.parentElement)) continue;
      const hit = patterns.find((p) => p.re.test(text));
      if (hit) faults.push(`English text "${text}" (${hit.key}) in the Chinese page`);
    }
    // docker's own words for a container's state are the page's to translate.
    for (const el of document.body.querySelectorAll(".containers-row-sub")) {
      if (shown(el) && /^(Up|Exited|Created|Restarting|Dead)\b/.test(el.textContent)) faults.push(`docker's "${el.textContent}" in the Chinese page`);
    }
    for (const el of document.body.querySelectorAll("[placeholder]")) {
      const hit = shown(el) && patterns.find((p) => p.re.test(el.getAttribute("placeholder")));
      if (hit) faults.push(`English placeholder "${el.getAttribute("placeholder")}" (${hit.key}) in the Chinese page`);
    }
  }
  return faults;
}


// Checks the screen shown now in every size, language and theme; `dialogs` as for the page
// function; `again` (optional) opens the screen afresh after each change of look, for a
// screen that reads the settings only as it opens. Faults are gathered over all the
// combinations, so one run names them all.
async function look(screen, dialogs = [], only = languages, again = null) {
  const faults = [];
  for (const size of sizes) {
    await page.setViewportSize(size);
    for (const language of only) {
      for (const theme of themes) {
        await setLook(page, language, theme);
        await again?.();
        for (const f of await page.evaluate(faultsInPage, { dialogs: [".modal", ".popup", ...dialogs], english, chinese: language === "zh" })) {
          faults.push(`${screen} ${size.width}x${size.height} ${language} ${theme}: ${f}`);
        }
        await page.screenshot({ path: path.join(screens, `${screen}-${size.width}x${size.height}-${language}-${theme}.png`) });
      }
    }
  }
  await page.setViewportSize(sizes[0]);
  await setLook(page, "en", "dark");
  return [...new Set(faults)];
}

// A dialog whose text is fixed as it opens: opened, looked at and closed in each language.
async function lookPerLanguage(screen, open, selector) {
  const faults = [];
  for (const language of languages) {
    await setLook(page, language, "dark");
    await open();
    await page.locator(selector).waitFor();
    faults.push(...(await look(screen, [], [language])));
    await page.keyboard.press("Escape");
    await page.locator(selector).waitFor({ state: "detached" });
  }
  await setLook(page, "en", "dark");
  return faults;
}

const button = (label) => page.getByRole("button", { name: label, exact: true });

before(async () => {
  if (skip) return;
  fs.rmSync(screens, { recursive: true, force: true });
  fs.mkdirSync(screens, { recursive: true });
  english = await englishSentences();
  work = isolatedConfig();
  serve = await startServe();
  browser = await launchChromium();
  ({ page } = await openPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  // What the screens list: saved connections (one with a long name, in a group), a smart
  // command with a folder, a database connection for the workbench.
  await must(page, "ConnectionsAPI", "Save", [{ id: "", name: "a box with a rather long name to see it fit", host: "127.0.0.1", port: 22, user: "someone", authMode: "password", group: "staging", tags: ["web"] }, { password: "x" }]);
  await must(page, "ConnectionsAPI", "Save", [{ id: "", name: "asks for a password", host: "127.0.0.1", port: 22, user: "nobody", authMode: "password", group: "", tags: [] }, {}]);
  if (ssh) sshBox = await must(page, "ConnectionsAPI", "Save", [{ id: "", name: "looks box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] }, { password: ssh.password }]);
  // A provider row on the AI page, with its buttons beside a name of some length.
  await must(page, "SettingsAPI", "AddProvider", [{ id: "", name: "Local model server", kind: "openai", baseUrl: "http://127.0.0.1:1/v1", model: "qwen2.5-coder", models: ["qwen2.5-coder"], context: 0, hasKey: false }, ""]);
  await must(page, "SettingsAPI", "SetSmartCommands", [[{ id: "", name: "disk", command: "df -h", background: false, dirs: [{ path: "/var/log", kind: "local" }] }]]);
  if (env.QUILLO_PG_HOST) {
    pgConn = await must(page, "DatabaseAPI", "Save", [
      { name: "looks pg", kind: "postgres", host: env.QUILLO_PG_HOST, port: Number(env.QUILLO_PG_PORT), user: env.QUILLO_PG_USER, database: env.QUILLO_PG_DATABASE },
      env.QUILLO_PG_PASSWORD,
    ]);
  }
  await page.reload();
  await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  if (homeFile) fs.rmSync(homeFile, { force: true });
  if (env.QUILLO_TEST_DOCKER_HOST && ssh) {
    try {
      docker("rm", "-f", container);
    } catch {
      // Never made.
    }
  }
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

test("the home screen, its mode menu, the connection form and the picker", { skip }, async () => {
  const faults = [];
  await page.locator(".home").waitFor();
  faults.push(...(await look("home")));
  await page.locator(".mode-btn").click();
  await page.locator(".mode-menu").waitFor();
  faults.push(...(await look("home-mode-menu")));
  await page.keyboard.press("Escape");

  await page.locator(".home-actions .btn").nth(1).click();
  await page.locator(".conn-form").waitFor();
  faults.push(...(await look("connection-form")));
  await page.locator('.conn-form [data-mode="key"]').click();
  faults.push(...(await look("connection-form-key")));
  await page.locator(".conn-form-buttons .btn").first().click();
  await page.locator(".conn-form").waitFor({ state: "detached" });

  await button("Connections").click();
  await page.locator(".conn-picker").waitFor();
  faults.push(...(await look("picker", [".conn-picker"])));
  // The host's own file chooser, as quillo-serve shows it for an import.
  await page.locator(".picker-footer .btn").first().click();
  await page.locator(".host-dialog").waitFor({ timeout: 10000 });
  faults.push(...(await look("host-file-dialog")));
  await page.locator(".host-dialog .dialog-buttons .btn").last().click();
  await page.locator(".host-dialog").waitFor({ state: "detached" });
  // A saved connection without its password asks for it.
  await page.keyboard.press("Escape");
  await button("Connections").click();
  await page.locator(".picker-entry", { hasText: "asks for a password" }).locator(".picker-connect").click();
  await page.locator(".password-prompt").waitFor({ timeout: 15000 });
  faults.push(...(await look("password-prompt")));
  await page.keyboard.press("Escape");
  await page.locator(".password-prompt").waitFor({ state: "detached" });
  assert.deepEqual(faults, []);
});

test("every settings page, the update footer, and the editors opened from them", { skip }, async () => {
  const faults = [];
  // The settings screen reads its working copy as it opens: opened afresh for each look.
  const reopen = (section) => async () => {
    await page.evaluate(() => window.quillo.stores.tabs.getState().closeTab("__settings__"));
    await openSettings(page, section);
  };
  for (const section of ["appearance", "connections", "ai", "ssh", "containers", "browser", "databases", "plugins"]) {
    await openSettings(page, section);
    faults.push(...(await look(`settings-${section}`, [], languages, reopen(section))));
  }
  // A smart command opened for its folders and edited.
  await openSettings(page, "connections");
  await page.locator(".settings-smart-card .settings-caret").click();
  await page.locator('.settings-smart-card [data-action="edit"]').click();
  await page.locator('.settings-smart-card input[name="editCommand"]').waitFor();
  faults.push(...(await look("settings-connections-smart-edit")));
  await page.locator('.settings-smart-card input[name="editCommand"]').press("Escape");

  await openSettings(page, "appearance");
  await page.locator('select[name="theme"]').selectOption("custom");
  await page.locator(".settings-accent").waitFor();
  faults.push(...(await look("settings-appearance-custom")));
  await page.locator('select[name="theme"]').selectOption("dark");

  await openSettings(page, "databases");
  await page.locator(".db-page .btn.primary").first().click();
  await page.locator(".db-editor").waitFor();
  for (const kind of ["postgres", "mysql", "sqlite", "redis"]) {
    await page.locator('.db-editor select[name="kind"]').selectOption(kind);
    faults.push(...(await look(`database-dialog-${kind}`)));
  }
  await page.locator(".db-editor .conn-form-buttons .btn").first().click();
  await page.locator(".db-editor").waitFor({ state: "detached" });

  await openSettings(page, "ai");
  await page.locator('[data-action="add-provider"]').click();
  await page.locator(".ai-editor").waitFor();
  faults.push(...(await look("ai-provider-dialog")));
  await page.locator(".ai-editor .conn-form-buttons .btn").first().click();
  await page.locator(".ai-editor").waitFor({ state: "detached" });
  assert.deepEqual(faults, []);
});

test("a browser tab", { skip }, async () => {
  await button("New browser tab").click();
  await page.locator(".browser-tab").waitFor();
  assert.deepEqual(await look("browser-tab"), []);
});

test("the database workbench and its connection dialog", { skip }, async (t) => {
  if (!env.QUILLO_PG_HOST) {
    if (env.CI === "true") assert.fail("QUILLO_PG_HOST not set (test server missing)");
    return t.skip("QUILLO_PG_HOST not set");
  }
  const faults = [];
  await button("Database").click();
  const shown = page.locator(".tab-content:not([hidden])");
  await page.locator("#db-header-slot select").selectOption(pgConn.id);
  await shown.locator(".workbench-side").waitFor({ timeout: 20000 });
  faults.push(...(await look("workbench")));
  await page.locator("#db-header-slot .btn").last().click();
  const editor = page.locator(".db-editor");
  await editor.waitFor();
  faults.push(...(await look("workbench-database-dialog")));
  await editor.locator(".conn-form-buttons .btn").first().click();
  await editor.waitFor({ state: "detached" });
  assert.deepEqual(faults, []);
});

test("a session: terminal, files and containers panels with their dialogs, the dock, the assistant panel", { skip: skip || (!ssh && "QUILLO_TEST_SSH_* not set") }, async () => {
  const faults = [];
  // A file in the test user's home for the dock's editor, and a running container for the
  // containers panel.
  const home = execFileSync("bash", ["-c", `getent passwd ${ssh.user} | cut -d: -f6`]).toString().trim();
  homeFile = path.join(home, `looks-${process.pid}.txt`);
  fs.writeFileSync(homeFile, "a line to look at\n");
  execFileSync("chown", [ssh.user, homeFile]);
  if (env.QUILLO_TEST_DOCKER_HOST) docker("run", "-d", "--name", container, env.QUILLO_TEST_DOCKER_IMAGE, "sh", "-c", "while true; do echo tick; sleep 1; done");

  await connectFromPicker(page, sshBox.id);
  faults.push(...(await look("terminal")));
  await page.locator(".session-kind").click();
  await page.keyboard.press("Control+f");
  await page.locator(".term-find-bar").waitFor();
  faults.push(...(await look("terminal-find")));
  await page.locator(".term-find-bar input").press("Escape");
  await page.locator(".term-host.visible").click({ button: "right", position: { x: 200, y: 120 } });
  await page.locator(".ctx-menu").waitFor();
  faults.push(...(await look("terminal-menu", [".ctx-menu"])));
  await page.mouse.click(600, 400);
  await page.locator(".ctx-menu").waitFor({ state: "detached" });

  await button("SFTP files").click();
  const file = page.locator(`.sftp-panel .sftp-row[data-sftp-row="${path.basename(homeFile)}"]`);
  await file.waitFor({ timeout: 15000 });
  faults.push(...(await look("files-panel")));
  faults.push(...(await lookPerLanguage("files-new-folder-dialog", () => page.locator('.sftp-panel [data-sftp="mkdir"]').click(), ".modal.dialog")));
  await file.click();
  await page.locator(".dock-editor .cm-content").waitFor({ timeout: 15000 });
  await page.locator(".dock-editor .cm-content").click();
  await page.keyboard.press("Control+h");
  await page.locator(".editor-find").waitFor();
  faults.push(...(await look("dock-editor")));
  await page.keyboard.press("Escape");
  await page.locator('.sftp-panel [data-sftp="close"]').click();

  await button("Port forwarding").click();
  await page.locator(".portfwd-popover").waitFor();
  faults.push(...(await look("port-forward-popover")));
  await page.keyboard.press("Escape");

  if (env.QUILLO_TEST_DOCKER_HOST) {
    await button("Containers").click();
    const panel = page.locator(".containers-panel");
    const row = panel.locator(`.containers-row[data-container="${container}"]`);
    await row.waitFor({ timeout: 30000 });
    faults.push(...(await look("containers-panel")));
    await row.locator('[data-act="logs"]').click();
    await page.locator("section.dock:not([hidden]) .dock-tab", { hasText: container }).first().waitFor();
    faults.push(...(await look("dock-container-log")));
    await row.locator('[data-act="view"]').click();
    await page.locator(".modal.containers-dialog").waitFor();
    faults.push(...(await look("containers-info-dialog")));
    await page.keyboard.press("Escape");
    await page.locator(".modal.containers-dialog").waitFor({ state: "detached" });
    faults.push(...(await lookPerLanguage("containers-remove-confirm", () => row.locator('[data-act="remove"]').click(), ".modal.dialog")));
    for (const [segment, act, screen] of [["containers", "create", "containers-create-dialog"], ["networks", "net-new", "containers-network-dialog"], ["images", "hub", "containers-hub-dialog"]]) {
      await panel.locator(`[data-segment="${segment}"]`).click();
      await panel.locator(`[data-act="${act}"]`).click();
      await page.locator(".modal.containers-dialog").waitFor();
      faults.push(...(await look(screen)));
      await page.keyboard.press("Escape");
      await page.locator(".modal.containers-dialog").waitFor({ state: "detached" });
    }
  }

  await button("AI assistant").click();
  await page.locator('[data-ai="panel"]').waitFor();
  faults.push(...(await look("assistant-panel")));
  // With the containers panel and the assistant both open in the smallest window, the
  // side panels give way and the terminal keeps a usable width.
  await page.setViewportSize({ width: 720, height: 480 });
  const terminalWidth = await page.evaluate(() => document.querySelector(".workspace").getBoundingClientRect().width);
  await page.setViewportSize(sizes[0]);
  if (terminalWidth < 240) faults.push(`the terminal is ${terminalWidth} px wide at 720x480 with two side panels`);
  assert.deepEqual(faults, []);
});
