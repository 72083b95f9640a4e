// The SFTP side panel and the bottom dock in headless Chromium against quillo-serve and the
// real sshd: browsing, hidden files, a scripted drop upload, downloads with progress and a
// cancel, editing and saving a remote file with find/replace, an image preview, permissions
// and delete, and the change-folder command. The sshd runs on this machine, so its test
// user's files are read back from the local disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startServe, launchChromium, endpoint, methodIdOf, must, stopAll, top } from "./harness.mjs";
import { connectFromPicker, dockItem, isolatedConfig, openWatchedPage, revealSftpRow, servicesMissing, sshEnv, typeLine, waitRow } from "./terminal_page.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : ssh ? false : "QUILLO_TEST_SSH_* not set";

// A 2 by 2 PNG.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);
const artifacts = path.join(top, "tests/e2e/artifacts");

let serve, browser, page, logs, work, remote, local, saved, owner;

// Files made here belong to the test user, so the server may change them.
function own(p) {
  fs.chownSync(p, owner.uid, owner.gid);
}

function makeRemote() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-panels-"));
  fs.chmodSync(dir, 0o755);
  const files = {
    "notes.txt": "alpha beta\nalpha.b axb\n",
    ".profile-x": "hidden\n",
    "pic.png": png,
  };
  for (const [name, body] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), body);
  fs.mkdirSync(path.join(dir, "sub"));
  fs.writeFileSync(path.join(dir, "sub", "inner.txt"), "inside\n");
  // Big enough that a download is still running when it is cancelled.
  const fd = fs.openSync(path.join(dir, "big.bin"), "w");
  fs.ftruncateSync(fd, 256 * 1024 * 1024);
  fs.closeSync(fd);
  for (const p of [dir, ...Object.keys(files).map((n) => path.join(dir, n)), path.join(dir, "sub"), path.join(dir, "sub", "inner.txt"), path.join(dir, "big.bin")]) own(p);
  return dir;
}

const panel = () => page.locator(".sftp-panel");
const row = (name) => panel().locator(`.sftp-row[data-sftp-row="${name}"]`);
const rowNames = async () => (await panel().locator(".sftp-row").evaluateAll((rows) => rows.map((r) => r.dataset.sftpRow)));
const pathShown = () => panel().locator("[data-sftp-path]").textContent();

async function waitPath(p) {
  await panel().locator("[data-sftp-path]", { hasText: new RegExp(`^${p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).waitFor({ timeout: 15000 });
}

async function rowAction(name, act) {
  // The actions show on hover; a list redrawn under a still mouse may not hover it again,
  // and one shown a moment ago may be gone by the click: hover, then click, a few times.
  const button = row(name).locator(`[data-sftp-act="${act}"]`);
  for (let i = 0; ; i++) {
    await page.mouse.move(0, 0);
    await row(name).hover();
    try {
      await button.click({ timeout: 2000 });
      return;
    } catch (err) {
      if (i >= 4) throw err;
    }
  }
}

async function answerPrompt(text) {
  const dialog = page.locator(".dialog");
  await dialog.waitFor();
  if (text !== null) await dialog.locator("input").fill(text);
  await dialog.getByRole("button", { name: "OK" }).click();
  await dialog.waitFor({ state: "detached" });
}

async function waitFile(p, test, timeout = 15000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (test()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${p}: not as expected in time`);
}

async function shoot(name) {
  fs.mkdirSync(artifacts, { recursive: true });
  // The stylesheets follow the root's theme attribute.
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await page.screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
}

before(async () => {
  if (skip) return;
  owner = {
    uid: Number(execFileSync("id", ["-u", ssh.user]).toString()),
    gid: Number(execFileSync("id", ["-g", ssh.user]).toString()),
  };
  work = isolatedConfig();
  remote = makeRemote();
  local = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-panels-local-"));
  serve = await startServe();
  browser = await launchChromium();
  ({ page, logs } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "files box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] },
    { password: ssh.password },
  ]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await connectFromPicker(page, saved.id);
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  for (const d of [work, remote, local]) if (d) fs.rmSync(d, { recursive: true, force: true, maxRetries: 10 });
});

test("the files panel browses into a folder and back, shows hidden files and remembers the folder", { skip }, async () => {
  await page.locator('button[aria-label="SFTP files"]').click();
  await panel().waitFor();
  // First shown: the server's working folder, the test user's home.
  const home = execFileSync("bash", ["-c", `getent passwd ${ssh.user} | cut -d: -f6`]).toString().trim();
  await waitPath(home);
  await panel().locator('[data-sftp="root"]').click();
  await waitPath("/");
  assert.equal((await rowNames()).includes(".."), false, "no parent row at the root");
  for (const part of remote.split("/").filter(Boolean)) {
    await panel().locator(".sftp-row").first().waitFor();
    await (await revealSftpRow(page, part)).click();
    await panel().locator("[data-sftp-path]", { hasText: part }).waitFor();
  }
  await waitPath(remote);
  assert.deepEqual((await rowNames()).sort(), ["..", "big.bin", "notes.txt", "pic.png", "sub"].sort());
  assert.equal(await row("notes.txt").locator(".sftp-size").textContent(), "23 B");
  assert.equal(await row("big.bin").locator(".sftp-size").textContent(), "256.0 MB");

  await panel().locator('[data-sftp="hidden"]').click();
  await row(".profile-x").waitFor();
  await panel().locator('[data-sftp="hidden"]').click();
  await row(".profile-x").waitFor({ state: "detached" });

  await row("sub").click();
  await waitPath(path.join(remote, "sub"));
  assert.deepEqual(await rowNames(), ["..", "inner.txt"]);
  await row("..").click();
  await waitPath(remote);

  const remembered = await page.evaluate(() => JSON.parse(localStorage.getItem("varnel.sftpPaths")));
  assert.equal(remembered[saved.id], remote);
  await shoot("sftp-panel");

  // A poll change: a file made on the server shows without a reload. The poll's first round
  // on a folder only takes its measure, so a file made before it is news to nobody: make
  // another each round until one shows.
  let shown = null;
  for (let i = 0; i < 6 && shown === null; i++) {
    const made = `made-outside-${i}.txt`;
    fs.writeFileSync(path.join(remote, made), "x");
    shown = await row(made).waitFor({ timeout: 4000 }).then(() => made, () => null);
  }
  assert.notEqual(shown, null, "no poll change arrived");
  for (const f of fs.readdirSync(remote)) if (f.startsWith("made-outside-")) fs.rmSync(path.join(remote, f));
});

test("a folder of 5,000 files shows within a second of its listing, drawn only where it is seen, in natural order", { skip }, async () => {
  const many = path.join(remote, "many");
  fs.mkdirSync(many);
  for (let i = 1; i <= 5000; i++) fs.writeFileSync(path.join(many, `file_${i}`), "");
  execFileSync("chown", ["-R", `${owner.uid}:${owner.gid}`, many]);
  try {
    // The listing's own time, asked the way the panel asks it.
    const sid = await page.evaluate(() => window.quillo.stores.tabs.getState().activeId);
    const listing = await page.evaluate(
      async ([id, folder, resolveId, listId]) => {
        const t0 = performance.now();
        const path = await window.quillo.call(resolveId, [id, folder, "many"]);
        const r = await window.quillo.call(listId, [id, path]);
        return { ms: performance.now() - t0, count: r.length };
      },
      [sid, remote, methodIdOf("SftpAPI", "Resolve"), methodIdOf("SftpAPI", "List")],
    );
    assert.equal(listing.count, 5000);
    // Timed in the page from the click's arrival to the first drawn frame with the rows: the
    // driver's own wait before it clicks (an element it finds still moving) is not the panel's.
    const shownAfterClick = page.evaluate(
      () =>
        new Promise((resolve) => {
          let clicked = 0;
          document.addEventListener("click", () => (clicked = performance.now()), { capture: true, once: true });
          const drawn = () => document.querySelector('.sftp-panel .sftp-row[data-sftp-row="file_1"]');
          const watch = new MutationObserver(() => {
            if (!clicked || !drawn()) return;
            watch.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - clicked));
          });
          watch.observe(document.body, { childList: true, subtree: true });
        }),
    );
    const t0 = Date.now();
    await row("many").click();
    await row("file_1").waitFor({ timeout: 15000 });
    const driven = Date.now() - t0;
    const shown = Math.round(await shownAfterClick);
    assert.ok(shown - listing.ms < 1000, `shown ${shown} ms after the click, the listing takes ${Math.round(listing.ms)} ms`);
    console.log(`# 5,000 entries: listed in ${Math.round(listing.ms)} ms, shown ${shown} ms after the click (${driven} ms with the driver's click)`);
    const names = await rowNames();
    assert.deepEqual(names.slice(0, 4), ["..", "file_1", "file_2", "file_3"]);
    assert.ok(names.length < 100, `${names.length} rows drawn`);
    await panel().locator(".sftp-rows").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await row("file_5000").waitFor();
    assert.equal((await rowNames()).at(-1), "file_5000");
  } finally {
    fs.rmSync(many, { recursive: true, force: true });
    await panel().locator(".sftp-rows").evaluate((el) => (el.scrollTop = 0));
    await row("..").click();
    await waitPath(remote);
  }
});

test("a file opens in the dock, is edited with find and replace and saved to the server", { skip }, async () => {
  await row("notes.txt").click();
  const editor = page.locator(".dock-editor .cm-content");
  await editor.waitFor();
  assert.equal(await page.locator(".dock-tab.active .dock-tab-title").textContent(), "notes.txt");
  await page.waitForFunction(() => document.querySelector(".dock-editor .cm-content")?.textContent.includes("alpha beta"));
  assert.equal(await page.locator("[data-dock-save]").isDisabled(), true, "a clean file cannot be saved");

  // Literal replace all: "alpha.b" is replaced, "alpha b"-like text is not.
  await editor.click();
  await page.keyboard.press("Control+h");
  const find = page.locator(".editor-find");
  await find.waitFor();
  await find.locator("input").first().fill("a.b");
  assert.equal(await find.locator(".editor-find-count").textContent(), "1");
  await find.locator("input").nth(1).fill("A-B");
  await find.getByRole("button", { name: "Replace All" }).click();
  await find.locator("input").first().fill("ALPHA");
  assert.equal(await find.locator(".editor-find-count").textContent(), "2");
  await find.getByRole("button", { name: "Aa" }).click();
  assert.equal(await find.locator(".editor-find-count").textContent(), "0");
  await shoot("dock-find");
  await find.locator("input").first().press("Escape");
  await find.waitFor({ state: "detached" });

  // The tab is dirty until saved; Ctrl+S saves.
  await page.locator(".dock-tab.active .status-dot.dirty").waitFor();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("gamma\n");
  await page.keyboard.press("Control+s");
  await page.locator(".dock-tab.active .status-dot.none").waitFor({ state: "attached", timeout: 10000 });
  assert.equal(fs.readFileSync(path.join(remote, "notes.txt"), "utf8"), "alpha beta\nalphA-B axb\ngamma\n");

  // Opening it again focuses the same editor without a second read.
  await page.locator(".dock-tab", { hasText: "notes.txt" }).click();
  await row("notes.txt").click();
  assert.equal(await page.locator(".dock-tab").count(), 1);

  await row("pic.png").click();
  const img = page.locator(".dock-image img");
  await img.waitFor();
  await page.waitForFunction(() => document.querySelector(".dock-image img")?.naturalWidth === 2);
  assert.equal(await img.getAttribute("alt"), "pic.png");
  await shoot("dock-editor");

  // Closing a clean tab asks nothing; a dirty one asks and stays when refused.
  await page.locator('.dock-tab[data-dock-tab$="pic.png"] .dock-tab-close').click();
  await page.locator(".dock-tab", { hasText: "notes.txt" }).click();
  await editor.click();
  await page.keyboard.type("x");
  await page.locator('.dock-tab[data-dock-tab$="notes.txt"] .dock-tab-close').click();
  await page.locator(".dialog-message", { hasText: '"notes.txt" has unsaved changes. Close anyway?' }).waitFor();
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.locator(".dock-tab").count(), 1);
  await page.locator('.dock-tab[data-dock-tab$="notes.txt"] .dock-tab-close').click();
  await page.locator(".dialog").getByRole("button", { name: "OK" }).click();
  await page.locator("[data-dock]").waitFor({ state: "detached" });
});

test("the dock's resize handle stops at the window height minus 160 and the height is kept", { skip }, async () => {
  await row("notes.txt").click();
  const handle = page.locator("[data-dock-resize]");
  await handle.waitFor();
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + 50, box.y + 3);
  await page.mouse.down();
  await page.mouse.move(box.x + 50, 5, { steps: 4 });
  await page.mouse.up();
  const height = await page.evaluate(() => document.querySelector(".dock-body").getBoundingClientRect().height);
  assert.equal(height, 800 - 160);
  assert.equal(await page.evaluate(() => localStorage.getItem("varnel.dockHeight")), "640");
  await page.locator("[data-dock-collapse]").click();
  await page.locator(".dock.collapsed").waitFor();
  await page.locator("[data-dock-collapse]").click();
  await page.locator('.dock-tab[data-dock-tab$="notes.txt"] .dock-tab-close').click();
});

test("permissions refuse bad digits and set good ones; delete asks first", { skip }, async () => {
  await rowAction("notes.txt", "chmod");
  await answerPrompt("75");
  await panel().locator("[data-sftp-error]", { hasText: "Invalid permissions: enter 3-4 octal digits" }).waitFor();
  assert.equal(fs.statSync(path.join(remote, "notes.txt")).mode & 0o7777, 0o644);
  await rowAction("notes.txt", "chmod");
  await answerPrompt("0600");
  await waitFile("notes.txt", () => (fs.statSync(path.join(remote, "notes.txt")).mode & 0o7777) === 0o600);

  await rowAction("sub", "delete");
  await page.locator(".dialog-message", { hasText: 'Delete "sub"?' }).waitFor();
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  assert.equal(fs.existsSync(path.join(remote, "sub")), true);
  await rowAction("sub", "delete");
  await answerPrompt(null);
  await row("sub").waitFor({ state: "detached" });
  assert.equal(fs.existsSync(path.join(remote, "sub")), false);
});

test("dropped files upload one after another into the current folder", { skip }, async () => {
  const names = ["one.txt", "two.txt", "three.txt"];
  for (const n of names) fs.writeFileSync(path.join(local, n), `${n} body\n`);
  const box = await panel().boundingBox();
  await endpoint(serve, "/_quillo/drop", { files: names.map((n) => path.join(local, n)), x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });
  for (const n of names) await row(n).waitFor({ timeout: 20000 });
  for (const n of names) assert.equal(fs.readFileSync(path.join(remote, n), "utf8"), `${n} body\n`);

  // A drop beside the panel is no upload; the one on it after it is.
  fs.writeFileSync(path.join(local, "beside.txt"), "no\n");
  fs.writeFileSync(path.join(local, "after.txt"), "yes\n");
  await endpoint(serve, "/_quillo/drop", { files: [path.join(local, "beside.txt")], x: 20, y: 300 });
  await endpoint(serve, "/_quillo/drop", { files: [path.join(local, "after.txt")], x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });
  await row("after.txt").waitFor({ timeout: 20000 });
  assert.equal(fs.existsSync(path.join(remote, "beside.txt")), false);
});

test("a drop onto a name the folder holds asks first, and a refusal keeps the remote file", { skip }, async () => {
  const box = await panel().boundingBox();
  const dropOnPanel = () => endpoint(serve, "/_quillo/drop", { files: [path.join(local, "one.txt")], x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });
  fs.writeFileSync(path.join(local, "one.txt"), "newer body\n");
  const question = page.locator(".dialog-message", { hasText: '"one.txt" already exists here. Replace it?' });
  await dropOnPanel();
  await question.waitFor();
  await page.locator(".dialog").getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "detached" });
  // A refused file never goes: a drop of another file after it arrives while it stays as it was.
  fs.writeFileSync(path.join(local, "fresh.txt"), "fresh\n");
  await endpoint(serve, "/_quillo/drop", { files: [path.join(local, "fresh.txt")], x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });
  await row("fresh.txt").waitFor({ timeout: 20000 });
  assert.equal(fs.readFileSync(path.join(remote, "one.txt"), "utf8"), "one.txt body\n");
  await dropOnPanel();
  await answerPrompt(null);
  await waitFile("one.txt", () => fs.readFileSync(path.join(remote, "one.txt"), "utf8") === "newer body\n");
});

test("a download shows its progress and can be cancelled; a small one arrives whole", { skip }, async () => {
  const big = path.join(local, "big.bin");
  await endpoint(serve, "/_quillo/dialogs", [big]);
  await rowAction("big.bin", "download");
  const bar = panel().locator('[data-sftp-transfer="transferring"]');
  await bar.locator(".sftp-transfer-text", { hasText: / MB \/ 256\.0 MB$/ }).waitFor({ timeout: 20000 });
  // Row actions are off while a transfer runs.
  assert.equal(await row("notes.txt").locator('[data-sftp-act="delete"]').isDisabled(), true);
  await bar.locator('[data-sftp="cancel"]').click();
  await panel().locator('[data-sftp-transfer="error"]', { hasText: "transfer cancelled" }).waitFor({ timeout: 20000 });

  const small = path.join(local, "notes-copy.txt");
  await endpoint(serve, "/_quillo/dialogs", [small]);
  await rowAction("notes.txt", "download");
  await waitFile(small, () => fs.existsSync(small) && fs.readFileSync(small, "utf8") === fs.readFileSync(path.join(remote, "notes.txt"), "utf8"));
  // Its end is shown until dismissed.
  await panel().locator('[data-sftp-transfer="done"]').waitFor({ timeout: 10000 });
  await panel().locator('[data-sftp="dismiss"]').click();
  await panel().locator("[data-sftp-transfer]").waitFor({ state: "detached", timeout: 10000 });
  const state = await endpoint(serve, "/_quillo/state");
  assert.deepEqual(state.dialogs.slice(-2).map((d) => d.kind), ["save-file", "save-file"]);
});

test("files dropped during a transfer wait for it, and a cancel drops the waiting ones too", { skip }, async () => {
  const box = await panel().boundingBox();
  const dropOnPanel = (...names) => endpoint(serve, "/_quillo/drop", { files: names.map((n) => path.join(local, n)), x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) });
  const bar = panel().locator('[data-sftp-transfer="transferring"]');
  const bigUp = path.join(local, "big-up.bin");
  const fd = fs.openSync(bigUp, "w");
  fs.ftruncateSync(fd, 256 * 1024 * 1024);
  fs.closeSync(fd);
  fs.writeFileSync(path.join(local, "queued.txt"), "queued\n");
  fs.writeFileSync(path.join(local, "dropped.txt"), "dropped\n");
  fs.writeFileSync(path.join(local, "later.txt"), "later\n");

  // The second drop, made once the big upload runs, waits until it is in.
  await dropOnPanel("big-up.bin");
  await bar.locator(".sftp-transfer-text", { hasText: / \/ 256\.0 MB$/ }).waitFor({ timeout: 20000 });
  await dropOnPanel("queued.txt");
  await row("queued.txt").waitFor({ timeout: 60000 });
  assert.equal(fs.statSync(path.join(remote, "big-up.bin")).size, 256 * 1024 * 1024);
  fs.rmSync(path.join(remote, "big-up.bin"));
  assert.equal(fs.readFileSync(path.join(remote, "queued.txt"), "utf8"), "queued\n");

  // Cancel: the running download stops and the file dropped meanwhile never goes.
  await endpoint(serve, "/_quillo/dialogs", [path.join(local, "big-again.bin")]);
  await rowAction("big.bin", "download");
  await bar.locator(".sftp-transfer-text", { hasText: / MB \/ 256\.0 MB$/ }).waitFor({ timeout: 20000 });
  await dropOnPanel("dropped.txt");
  await bar.locator('[data-sftp="cancel"]').click();
  await panel().locator('[data-sftp-transfer="error"]', { hasText: "transfer cancelled" }).waitFor({ timeout: 20000 });
  // A waiting file would go before this later drop.
  await dropOnPanel("later.txt");
  await row("later.txt").waitFor({ timeout: 20000 });
  assert.equal(fs.existsSync(path.join(remote, "dropped.txt")), false);
});

// The host's peak resident memory, in MB.
const peakMB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

// Texts an element of `selector` showed at any moment, recorded in the page from now on.
async function recordTexts(selector) {
  await page.evaluate((sel) => {
    const seen = (window.__seenTexts ??= {});
    seen[sel] = [];
    const look = () => document.querySelectorAll(sel).forEach((e) => seen[sel].push(e.textContent));
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, selector);
  return () => page.evaluate((sel) => window.__seenTexts[sel], selector);
}

test("through the page's own dialogs 150 MB go up with progress and come back as a browser download, byte for byte", { skip }, async () => {
  const name = "large-150.bin";
  const src = path.join(local, name);
  // Random bytes, so a lost, repeated or reordered piece shows in the digest.
  const digest = crypto.createHash("sha256");
  const fd = fs.openSync(src, "w");
  for (let i = 0; i < 150; i++) {
    const piece = crypto.randomBytes(1 << 20);
    digest.update(piece);
    fs.writeSync(fd, piece);
  }
  fs.closeSync(fd);
  const want = digest.digest("hex");
  const sha = (p) => crypto.createHash("sha256").update(fs.readFileSync(p)).digest("hex");
  const before = peakMB(serve.child.pid);

  const uploadTexts = await recordTexts(".host-upload-text");
  const transferTexts = await recordTexts(".sftp-transfer-text");
  await panel().locator('[data-sftp="upload"]').click();
  const chooser = page.locator(".host-dialog input[type=file]");
  await chooser.waitFor({ timeout: 10000 });
  await chooser.setInputFiles(src);
  await row(name).waitFor({ timeout: 120000 });
  await waitFile(path.join(remote, name), () => fs.statSync(path.join(remote, name)).size === 150 << 20, 60000);
  assert.equal(sha(path.join(remote, name)), want);
  assert.ok((await uploadTexts()).some((t) => /^Uploading large-150\.bin: \d+%$/.test(t)), "the upload showed its progress");
  assert.ok((await transferTexts()).some((t) => / \/ 150\.0 MB$/.test(t)), "the transfer showed its progress");
  // Streamed: the host never held the file.
  assert.ok(peakMB(serve.child.pid) - before < 100, `the host grew by ${peakMB(serve.child.pid) - before} MB`);

  const downloadTexts = await recordTexts(".sftp-transfer-text");
  const downloaded = page.waitForEvent("download", { timeout: 120000 });
  await rowAction(name, "download");
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), name);
  assert.ok((await downloadTexts()).some((t) => / \/ 150\.0 MB$/.test(t)), "the download showed its progress first");
  const back = path.join(local, "back.bin");
  await download.saveAs(back);
  assert.equal(sha(back), want);
  for (const p of [src, back, path.join(remote, name)]) fs.rmSync(p);
  await row(name).waitFor({ state: "detached", timeout: 20000 });
});

test("cd into this directory types a quoted change-folder line into the terminal", { skip }, async () => {
  await panel().locator('[data-sftp="cd"]').click();
  await typeLine(page, "pwd");
  await waitRow(page, (r) => r === remote);
  assert.deepEqual(logs.filter((l) => l.startsWith("pageerror")), []);
});

const containersBound = fs.existsSync(path.join(top, "src/app/api/ContainersAPI.json"));
const skipExec = skip || (!containersBound && "ContainersAPI is not bound in this build");

test("Ctrl+D opens a split session beside the terminal, its clipboard keys work, and exit removes it", { skip: skipExec }, async () => {
  // Away from the emulator, which keeps Ctrl+D as end-of-file.
  await page.locator(".session-header").click({ position: { x: 5, y: 5 } });
  await page.keyboard.press("Control+d");
  const tab = page.locator('.dock-tab[data-dock-tab^="s:"]');
  await tab.waitFor({ timeout: 15000 });
  assert.equal(await tab.locator(".dock-tab-title").textContent(), "files box");
  const key = await tab.getAttribute("data-dock-tab");
  await page.locator(`${dockItem(key)} .xterm-helper-textarea`).focus();
  await page.keyboard.type("echo split-$((6*7))\n");
  await waitRow(page, (r) => r === "split-42", dockItem(key));
  // A Linux terminal's clipboard keys work in the dock's terminals too.
  const word = await page.evaluate((item) => {
    for (const row of document.querySelectorAll(`${item} .xterm-rows > div`)) {
      if (row.textContent.trim() !== "split-42") continue;
      const range = document.createRange();
      range.selectNodeContents(row);
      const r = [...range.getClientRects()].find((b) => b.width > 0);
      return { x: r.x + 12, y: r.y + r.height / 2 };
    }
    return null;
  }, dockItem(key));
  await page.mouse.dblclick(word.x, word.y);
  await page.keyboard.press("Control+Shift+C");
  await page.waitForFunction(async () => (await window.quillo.clipboardGetText()) === "split-42");
  await page.evaluate(() => window.quillo.clipboardSetText("echo pasted-$((5*5))"));
  await page.keyboard.press("Control+Shift+V");
  // The clipboard is read on its own time: Enter only once the pasted line shows.
  await waitRow(page, (r) => r.endsWith("echo pasted-$((5*5))"), dockItem(key));
  await page.keyboard.press("Enter");
  await waitRow(page, (r) => r === "pasted-25", dockItem(key));
  await page.evaluate(() => window.quillo.clipboardSetText("echo inserted-$((5*6))"));
  await page.keyboard.press("Shift+Insert");
  await waitRow(page, (r) => r.endsWith("echo inserted-$((5*6))"), dockItem(key));
  await page.keyboard.press("Enter");
  await waitRow(page, (r) => r === "inserted-30", dockItem(key));
  // The split shares the tab's saved connection, so a password question gets the offer.
  await page.keyboard.type("printf 'Password: '; read -s x; echo; echo len-${#x}\n");
  await page.locator(`${dockItem(key)} .password-hint`).waitFor({ timeout: 10000 });
  await page.keyboard.press("Enter");
  await waitRow(page, (r) => r === `len-${ssh.password.length}`, dockItem(key));
  await page.keyboard.type("exit\n");
  await tab.waitFor({ state: "detached", timeout: 15000 });
});
