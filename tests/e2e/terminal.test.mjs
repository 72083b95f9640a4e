// Terminal tabs in headless Chromium against quillo-serve and the real sshd: opening from the
// picker, typing, resizing, find, copy and paste, the password offer, the connection form,
// the picker's filters and export/import, host figures, smart commands, port forwards and a
// changed host key on reconnect.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, endpoint, must, stopAll, top } from "./harness.mjs";
import { connectFromPicker, freePort, servicesMissing, isolatedConfig, openWatchedPage, sshEnv, sshdInstance, typeLine, visibleRows, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : ssh ? false : "QUILLO_TEST_SSH_* not set";
let serve, browser, page, calls, logs, work, saved, smartDir;

// A folder on the (local) ssh host with a blank and a "$" in its name.
function makeSmartDir() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-smart-"));
  fs.chmodSync(base, 0o755);
  const dir = path.join(base, "my dir $HOME");
  fs.mkdirSync(dir, { mode: 0o777 });
  fs.chmodSync(dir, 0o777);
  return dir;
}

// One request on a connection of its own.
const getOnce = (port) =>
  new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/", agent: false, timeout: 5000 }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(body));
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
  });

async function reloadPage() {
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
}

before(async () => {
  if (skip) return;
  fs.mkdirSync(artifacts, { recursive: true });
  work = isolatedConfig();
  serve = await startServe();
  browser = await launchChromium();
  ({ page, calls, logs } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "lab box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "lab", tags: [" prod ", "web"] },
    { password: ssh.password },
  ]);
  await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "other", host: "192.0.2.1", port: 22, user: "root", authMode: "password", group: "", tags: ["db"] },
    { password: "x" },
  ]);
  smartDir = makeSmartDir();
  await must(page, "SettingsAPI", "SetSmartCommands", [
    [{ id: "", name: "where", command: "pwd; \\\n  echo ran-$((40+2))", dirs: [{ path: smartDir, kind: "remote" }], background: false }],
  ]);
  await reloadPage();
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

const openPicker = async () => {
  await page.locator('button[aria-label="Connections"]').click();
  await page.locator(".conn-picker").waitFor();
};

const openSavedFromPicker = (id) => connectFromPicker(page, id);

test("the connection form tests, validates, saves and connects", { skip }, async () => {
  await page.getByRole("button", { name: "New connection" }).click();
  const form = page.locator(".conn-form");
  await form.waitFor();
  await form.locator('input[name="name"]').fill("from form");
  await form.locator('input[name="host"]').fill(ssh.host);
  await form.locator('input[name="port"]').fill("");
  assert.equal(await form.locator('input[name="port"]').inputValue(), "22");
  await form.locator('input[name="port"]').fill(String(ssh.port));
  await form.locator('input[name="user"]').fill("");
  // Without a user nothing can be sent.
  for (const name of ["Test", "Save", "Save & Connect"]) assert.equal(await form.getByRole("button", { name, exact: true }).isDisabled(), true, name);
  await form.locator('input[name="user"]').fill(ssh.user);

  await form.locator('input[name="password"]').fill("wrong-password");
  await form.getByRole("button", { name: "Test", exact: true }).click();
  await form.locator(".conn-form-error").waitFor({ timeout: 20000 });

  await form.locator('input[name="password"]').fill(ssh.password);
  await form.getByRole("button", { name: "Test", exact: true }).click();
  const ok = await form.locator(".conn-form-ok").textContent({ timeout: 20000 });
  assert.match(ok, /^OK — SHA256:[A-Za-z0-9+/]+$/);

  // A refused login keeps the form open with the error in it; no tab stays, no banner.
  await form.locator('input[name="password"]').fill("wrong-password");
  await form.getByRole("button", { name: "Save & Connect" }).click();
  await form.locator(".conn-form-error").waitFor({ timeout: 20000 });
  assert.notEqual((await form.locator(".conn-form-error").textContent()).trim(), "");
  assert.equal(await page.locator(".tabs-scroll .tab").count(), 0);
  assert.equal(await page.locator(".banner-text").count(), 0);
  await page.screenshot({ path: path.join(artifacts, "conn-form-connect-failed.png") });

  // Trying again updates the entry the first attempt stored instead of adding another.
  await form.locator('input[name="password"]').fill(ssh.password);
  await form.getByRole("button", { name: "Save & Connect" }).click();
  await page.locator(".conn-form").waitFor({ state: "detached", timeout: 20000 });
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  const list = await must(page, "ConnectionsAPI", "List", []);
  const mine = list.filter((c) => c.name === "from form");
  assert.equal(mine.length, 1);
  assert.equal(mine[0].port, ssh.port);
  // A clean exit closes the tab.
  await waitRow(page, (r) => /[$#] ?$/.test(r));
  await typeLine(page, "exit 0");
  await page.locator(".term-host").waitFor({ state: "detached", timeout: 15000 });

  // Editing it from beside an open tab: a failed connect leaves that tab active.
  await page.locator(".tabs-actions button").first().click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 15000 });
  const before = await page.evaluate(() => window.quillo.stores.tabs.getState().activeId);
  await openPicker();
  await page.locator(`.picker-entry[data-connection-id="${mine[0].id}"] button[aria-label="Edit"]`).click();
  await form.waitFor();
  await form.locator('input[name="password"]').fill("wrong-again");
  await form.getByRole("button", { name: "Save & Connect" }).click();
  await form.locator(".conn-form-error").waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().activeId), before);
  assert.equal(await page.locator(".tabs-scroll .tab").count(), 1);
  await form.getByRole("button", { name: "Cancel" }).click();
  await page.locator(".tab.active .tab-close").click();
  await page.locator(".term-host").waitFor({ state: "detached", timeout: 15000 });
});

test("a saved connection opens from the picker; typing, resizing, find, copy and paste", { skip }, async () => {
  await openSavedFromPicker(saved.id);
  await typeLine(page, "echo hello");
  await waitRow(page, (r) => r === "hello");

  await typeLine(page, "stty size");
  const before = (await waitRow(page, (r) => /^\d+ \d+$/.test(r))).split(" ").map(Number);
  assert.equal(before[0], (await visibleRows(page)).length);
  await page.setViewportSize({ width: 900, height: 560 });
  await page.waitForTimeout(300);
  await typeLine(page, "clear; stty size");
  const afterSize = (await waitRow(page, (r) => /^\d+ \d+$/.test(r) && r !== before.join(" "))).split(" ").map(Number);
  assert.ok(afterSize[0] < before[0] && afterSize[1] < before[1], `${before} then ${afterSize}`);
  assert.equal(afterSize[0], (await visibleRows(page)).length);
  await page.setViewportSize({ width: 1280, height: 800 });
  await typeLine(page, "echo hello");
  await waitRow(page, (r) => r === "hello");

  // The binding sees Ctrl+F only while the emulator does not have the focus.
  await page.locator(".session-kind").click();
  await page.keyboard.press("Control+f");
  const bar = page.locator(".term-find-bar input");
  await bar.waitFor();
  await bar.fill("hello");
  await bar.press("Enter");
  await page.locator(".xterm-find-result-decoration").first().waitFor({ timeout: 5000 });
  await bar.press("Escape");
  await page.locator(".term-find-bar").waitFor({ state: "detached" });
  assert.equal(await page.locator(".xterm-find-result-decoration").count(), 0);

  // Copy through the menu: nothing selected first (the search left its match selected, a
  // click clears it), then a double-clicked word.
  const rows = page.locator(".term-host.visible .xterm-screen");
  await rows.click();
  await rows.click({ button: "right" });
  await page.locator(".ctx-menu").waitFor();
  assert.equal(await page.getByRole("menuitem", { name: "Copy" }).isDisabled(), true);
  await page.mouse.click(5, 5);
  await typeLine(page, "clear; echo copyme-$((6*7))");
  await waitRow(page, (r) => r === "copyme-42");
  const rowIndex = (await visibleRows(page)).indexOf("copyme-42");
  const box = await rows.boundingBox();
  const rowHeight = box.height / (await visibleRows(page)).length;
  const y = box.y + rowHeight * (rowIndex + 0.5);
  await page.mouse.dblclick(box.x + 20, y);
  await page.mouse.click(box.x + 20, y, { button: "right" });
  await page.getByRole("menuitem", { name: "Copy" }).click();
  const state = await endpoint(serve, "/_quillo/state");
  assert.equal(state.clipboard, "copyme-42");

  await page.evaluate(() => window.quillo.clipboardSetText("echo pasted-$((2+3))"));
  await rows.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Paste" }).click();
  await waitRow(page, (r) => r.endsWith("echo pasted-$((2+3))"));
  await typeLine(page, "");
  await waitRow(page, (r) => r === "pasted-5");

  // Two pasted lines wait in the shell's line editor (bracketed paste) and the keyboard stays
  // with the terminal: nothing runs until Enter, which runs both.
  await page.evaluate(() => window.quillo.clipboardSetText("echo one-$((1+1))\necho two-$((1+2))"));
  await rows.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Paste" }).click();
  await waitRow(page, (r) => r === "echo two-$((1+2))");
  assert.equal((await visibleRows(page)).includes("one-2"), false);
  await page.keyboard.press("Enter");
  await waitRow(page, (r) => r === "two-3");
  assert.equal((await visibleRows(page)).includes("one-2"), true);
});

test("a password prompt offers the stored password; Enter sends it, Escape does not", { skip }, async () => {
  await typeLine(page, 'clear; read -s -p "Password: " x; echo; echo "got[$x]"');
  const hint = page.locator(".term-host.visible .password-hint");
  await hint.waitFor({ timeout: 10000 });
  await page.keyboard.press("Enter");
  await hint.waitFor({ state: "detached" });
  await waitRow(page, (r) => r === `got[${ssh.password}]`);

  await typeLine(page, 'read -s -p "Password: " x; echo; echo "got[$x]"');
  await hint.waitFor({ timeout: 10000 });
  await page.keyboard.press("Escape");
  await hint.waitFor({ state: "detached" });
  await page.keyboard.type("typed");
  await page.keyboard.press("Enter");
  await waitRow(page, (r) => r === "got[typed]");

  // Output that merely ends in the word raises nothing; a prompt that goes withdraws the
  // offer, so the next Enter is the shell's own and the password never reaches the shell.
  await typeLine(page, "clear; echo reset the password");
  await waitRow(page, (r) => r === "reset the password");
  await typeLine(page, "");  // an Enter right after it is the shell's own
  await typeLine(page, 'read -s -t 4 -p "Password: " x; echo; echo "gone[$x]"');
  await hint.waitFor({ timeout: 10000 });
  await waitRow(page, (r) => r === "gone[]");
  await hint.waitFor({ state: "detached" });
  await typeLine(page, "");
  await typeLine(page, "echo after-$((6*7))");
  await waitRow(page, (r) => r === "after-42");
  assert.ok(!(await visibleRows(page)).some((r) => r.includes(ssh.password)), "the password reached the shell");
});

test("the header shows host figures and asks again 5 s after each answer", { skip }, async () => {
  const cpu = page.locator(".session-stats .stat-cpu");
  await cpu.waitFor({ timeout: 20000 });
  assert.match(await cpu.textContent(), /^CPU \d+%$/);
  assert.match(await page.locator(".session-stats .stat-mem").textContent(), /^Mem \d+% · \d+\.\dG\/\d+\.\dG$/);
  assert.match(await page.locator(".session-stats .stat-net").textContent(), /^↓ .+\/s · ↑ .+\/s$/);
  const first = calls("SessionsAPI", "SystemStats");
  await page.waitForTimeout(6500);
  const second = calls("SessionsAPI", "SystemStats");
  assert.ok(second > first && second <= first + 2, `${first} then ${second}`);
});

test("a smart command lands in a folder with a blank and a $ and runs", { skip }, async () => {
  await page.locator(".smart-btn", { hasText: "where" }).click();
  await page.locator(".smart-menu .smart-dir-run", { hasText: smartDir }).click();
  await waitRow(page, (r) => r === smartDir);
  await waitRow(page, (r) => r === "ran-42");
});

test("a local forward added in the popover carries traffic until it is stopped", { skip }, async () => {
  const target = http.createServer((_, res) => res.end("through the tunnel"));
  await new Promise((r) => target.listen(0, "127.0.0.1", r));
  try {
    const port = await freePort();
    await page.locator('button[aria-label="Port forwarding"]').click();
    const pop = page.locator(".portfwd-popover");
    await pop.waitFor();
    await pop.locator(".portfwd-empty").waitFor();
    await pop.locator(".portfwd-port").fill("abc");
    await pop.getByRole("button", { name: "Add" }).click();
    assert.equal(await pop.locator(".portfwd-error").textContent(), "Enter a valid local port (1-65535).");
    await pop.locator(".portfwd-port").fill(String(port));
    await pop.locator(".portfwd-address").fill(` 127.0.0.1:${target.address().port} `);
    await pop.getByRole("button", { name: "Add" }).click();
    await pop.locator(".portfwd-row").waitFor();
    assert.equal(await pop.locator(".portfwd-line").textContent(), `127.0.0.1:${port} → 127.0.0.1:${target.address().port}`);
    assert.equal(await getOnce(port), "through the tunnel");
    // The same port again: taken, and the popover says so in words.
    await pop.locator(".portfwd-port").fill(String(port));
    await pop.locator(".portfwd-address").fill(`127.0.0.1:${target.address().port}`);
    await pop.getByRole("button", { name: "Add" }).click();
    await pop.locator(".portfwd-error .error-sentence", { hasText: `Port 127.0.0.1:${port} is already taken by another program; choose another port.` }).waitFor();

    // Joined connections may outlive the tunnel; a new one is refused.
    await pop.getByRole("button", { name: "Stop tunnel" }).click();
    await pop.locator(".portfwd-empty").waitFor();
    await assert.rejects(getOnce(port), /ECONNREFUSED/);
    await page.keyboard.press("Escape");
    await pop.waitFor({ state: "detached" });
  } finally {
    target.close();
  }
});

test("the picker filters by text and tag and exports then imports through the dialogs", { skip }, async () => {
  await openPicker();
  const picker = page.locator(".conn-picker");
  const names = () => picker.locator(".picker-name").allTextContents();
  assert.deepEqual((await picker.locator(".picker-group-head").allTextContents()).sort(), ["Ungrouped (2)", "lab (1)"].sort());
  await picker.locator(".picker-search").fill("ROOT");
  assert.deepEqual(await names(), ["other"]);
  await picker.locator(".picker-search").fill("");
  await picker.locator(".chip", { hasText: "prod" }).click();
  assert.deepEqual(await names(), ["lab box"]);
  assert.equal(await picker.locator(".picker-connected").count(), 1);
  await picker.locator(".picker-search").fill("nothing-like-this");
  assert.equal(await picker.locator(".picker-empty").textContent(), "No matching connections");
  await picker.locator(".picker-search").fill("");
  await picker.locator(".chip", { hasText: "prod" }).click();

  const file = path.join(work, "export.json");
  await endpoint(serve, "/_quillo/dialogs", [file]);
  await picker.getByRole("button", { name: "Export" }).click();
  // Cancel: the connection data only.
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  await page.locator(".dialog-message", { hasText: "Connections exported." }).waitFor({ timeout: 10000 });
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  const exported = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.equal(exported.connections.length, 3);
  assert.equal("secrets" in exported, false);

  await endpoint(serve, "/_quillo/dialogs", [file]);
  await picker.getByRole("button", { name: "Import" }).click();
  await page.locator(".dialog-message", { hasText: "Import finished: 0 added, 3 updated, 0 skipped." }).waitFor({ timeout: 10000 });
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
});

test("a changed host key is confirmed with both fingerprints, refused by Enter, and accepting reconnects", { skip }, async () => {
  const port = await freePort();
  sshdInstance(ssh, "instance-start", "term-hostkey", "main", String(port));
  try {
    const c = await must(page, "ConnectionsAPI", "Save", [
      { id: "", name: "rekeyed", host: ssh.host, port, user: ssh.user, authMode: "password" },
      { password: ssh.password },
    ]);
    await must(page, "ConnectionsAPI", "Test", [c, {}]); // first use records the key
    await reloadPage();
    await openSavedFromPicker(c.id);

    // The server now presents the other key set; the shell ends with code 1, so the tab stays.
    sshdInstance(ssh, "instance-stop", "term-hostkey");
    sshdInstance(ssh, "instance-start", "term-hostkey", "alt", String(port));
    await typeLine(page, "exit 1");
    await waitRow(page, (r) => r === "[session exited code=1]");
    const overlay = page.locator(".term-host.visible .disconnect-overlay");
    await overlay.waitFor({ timeout: 20000 });
    assert.equal(await overlay.locator(".disconnect-title").textContent(), "Connection lost");

    // Cancelling leaves the overlay with the mismatch as its error.
    await overlay.getByRole("button", { name: /Reconnect/ }).click();
    const message = page.locator(".dialog-message");
    await message.waitFor({ timeout: 20000 });
    const text = await message.textContent();
    assert.match(text, /Old fingerprint: SHA256:\S+/);
    assert.match(text, /New fingerprint: SHA256:\S+/);
    // The focus starts on Cancel: Enter refuses the new key.
    await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
    await page.keyboard.press("Enter");
    await message.waitFor({ state: "detached" });
    assert.match(await overlay.locator(".disconnect-error").textContent({ timeout: 10000 }), /host key mismatch for /);

    // Trusting takes a deliberate Tab to the confirm button.
    await overlay.getByRole("button", { name: /Reconnect/ }).click();
    await message.waitFor({ timeout: 20000 });
    await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "OK");
    await page.keyboard.press("Enter");
    await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
    await overlay.waitFor({ state: "detached" });
    await typeLine(page, "echo again-$((1+1))");
    await waitRow(page, (r) => r === "again-2");
  } finally {
    sshdInstance(ssh, "instance-stop", "term-hostkey");
  }
  assert.deepEqual(logs.filter((l) => l.startsWith("pageerror")), []);
});

test("dialogs take the keyboard from the terminal and give it back; the frame's buttons leave it there", { skip }, async () => {
  await openSavedFromPicker(saved.id);
  const inTerminal = () => page.evaluate(() => !!document.activeElement?.closest(".term-host.visible"));
  await page.waitForFunction(() => !!document.activeElement?.closest(".term-host.visible"));
  await typeLine(page, "echo typed-$((6*7))");
  await waitRow(page, (r) => r === "typed-42");

  // The picker's edit button opens the connection form over the terminal.
  await openPicker();
  await page.locator('.conn-picker button[aria-label="Edit"]').first().click();
  const form = page.locator(".conn-form");
  await form.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name", "the first field has the keyboard");
  // Tab goes round inside the form, never out to what lies behind it.
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press(i % 7 === 6 ? "Shift+Tab" : "Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".modal")), true, `after ${i + 1} presses`);
  }
  await page.keyboard.press("Escape");
  await form.waitFor({ state: "detached" });
  await page.locator(".conn-picker").waitFor({ state: "detached" });
  assert.equal(await inTerminal(), true, "the terminal has the keyboard again");
  await typeLine(page, "echo back-$((2*21))");
  await waitRow(page, (r) => r === "back-42");

  // A press on a header or strip button runs it; typing still goes to the terminal.
  for (let i = 0; i < 2; i++) await page.locator('button[aria-label="Containers"]').click();
  assert.equal(await inTerminal(), true, "after a header button");
  await typeLine(page, "echo still-$((40+2))");
  await waitRow(page, (r) => r === "still-42");
  await page.locator(".tab.active .tab-close").click();
});
