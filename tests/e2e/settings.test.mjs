// The settings screen in headless Chromium against quillo-serve: the save bar, each page's
// fields saved and read back from the settings service, and the update footer driving the
// real update service against a loopback release server (a copy of the host is the program
// that gets replaced), and the containers page uploading an image archive over the real sshd
// into the test Docker engine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { buildDir, startAll, startServe, launchChromium, openPage, callIn, must, stopAll, openSettings as openSettingsIn } from "./harness.mjs";
import { sshEnv } from "./terminal_page.mjs";

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-settings-"));
process.env.XDG_CONFIG_HOME = path.join(home, "config");
process.env.XDG_DATA_HOME = path.join(home, "data");

let serve, browser, page;

before(async () => {
  ({ serve, browser, page } = await startAll());
  await must(page, "SettingsAPI", "Update", [{ language: "en" }]);
  await page.evaluate(() => window.quillo.stores.settings.getState().load());
});

after(async () => {
  await stopAll(browser, serve);
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

const stored = async () => (await must(page, "SettingsAPI", "Get", []));

const openSettings = (section) => openSettingsIn(page, section);

async function closeSettings() {
  await page.locator(".settings-savebar button").first().click();
  await page.locator(".settings-screen").waitFor({ state: "detached", timeout: 10000 });
}

async function until(fn, what) {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test("the navigation lists eight sections and the appearance page writes at once", async () => {
  await openSettings("appearance");
  const labels = await page.locator(".settings-nav-label").allTextContents();
  assert.deepEqual(labels, ["Appearance", "Connection management", "AI assistant", "SSH", "Containers", "Browser", "Databases", "AI Plugins"]);

  await page.locator('select[name="theme"]').selectOption("custom");
  await until(async () => (await stored()).customAccent === "#7aa2f7", "the default accent stored with the custom theme");
  assert.equal((await stored()).theme, "custom");
  await page.locator('.settings-segmented [data-mode="light"]').click();
  await until(async () => (await stored()).customMode === "light", "light mode");
  await page.locator('.settings-segmented [data-mode="light"]').click(); // the active choice goes back to system
  await until(async () => (await stored()).customMode === "system", "system mode");

  for (let i = 0; i < 25; i++) await page.locator('[data-step="up"]').click();
  await until(async () => (await stored()).terminalFontSize === 32, "font size 32");
  assert.equal(await page.locator(".settings-font-size").textContent(), "32");
  await page.locator('select[name="scrollback"]').selectOption("50000");
  await until(async () => (await stored()).terminalScrollback === 50000, "scrollback");
  assert.equal(await page.locator('select[name="scrollback"] option:checked').textContent(), "50 000");
  await closeSettings();
});

test("the SSH policy is written only by Save changes, which keeps the smart commands", async () => {
  await openSettings("connections");
  await page.locator('input[name="newCommand"]').fill("htop -d 5");
  await page.locator('input[name="newName"]').fill("monitor");
  await page.getByRole("button", { name: "Add command" }).click();
  await until(async () => (await must(page, "SettingsAPI", "GetSmartCommands", [])).some((c) => c.command === "htop -d 5"), "the command stored");
  const card = page.locator(".settings-smart-card").first();
  await card.locator('input[name="dirPath"]').fill("~/projects");
  await card.locator('input[name="dirPath"]').press("Enter");
  await card.locator('input[name="dirPath"]').fill("~/projects"); // already there: nothing changes
  await card.locator('input[name="dirPath"]').press("Enter");
  await until(async () => {
    const cmd = (await must(page, "SettingsAPI", "GetSmartCommands", [])).find((c) => c.command === "htop -d 5");
    return cmd?.dirs?.length === 1 && cmd.dirs[0].path === "~/projects" && cmd.dirs[0].kind === "local";
  }, "one folder");

  await page.locator('.settings-nav-item[data-section="ssh"]').click();
  await page.locator('select[name="hostKeyPolicy"]').selectOption("strict");
  await closeSettings();
  assert.equal((await stored()).hostKeyPolicy, "tofu"); // not saved: lost with the tab

  await openSettings("ssh");
  assert.equal(await page.locator('select[name="hostKeyPolicy"]').inputValue(), "tofu");
  await page.locator('select[name="hostKeyPolicy"]').selectOption("strict");
  await page.getByRole("button", { name: "Save changes" }).click();
  await page.getByText("Saved", { exact: true }).waitFor({ timeout: 10000 });
  assert.equal((await stored()).hostKeyPolicy, "strict");
  const cmds = await must(page, "SettingsAPI", "GetSmartCommands", []);
  assert.deepEqual(cmds.map((c) => c.command), ["claude", "htop -d 5"]);
  assert.equal(cmds[1].name, "monitor");
  await closeSettings();
});

test("the connections page groups, filters and names the ungrouped", async () => {
  for (const [name, group] of [["web", "prod"], ["db", ""], ["cache", "dev"]]) {
    await must(page, "ConnectionsAPI", "Save", [{ name, host: `${name}.internal`, port: 22, user: "ops", group, authMode: "password" }, {}]);
  }
  // The page lists the saved connections when it loads.
  await page.reload();
  await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
  await must(page, "EchoAPI", "Echo", ["ready"]);
  await openSettings("connections");
  await page.locator(".settings-conn-group").first().waitFor({ timeout: 10000 });
  const groups = await page.locator(".settings-group-head span:nth-of-type(1)").allTextContents();
  assert.deepEqual(groups, ["Ungrouped", "dev", "prod"]);
  await page.locator('input[name="connFilter"]').fill("PROD");
  assert.deepEqual(await page.locator(".settings-conn-name").allTextContents(), ["web"]);
  await page.locator('input[name="connFilter"]').fill("nothing like it");
  await page.getByText("No matching connections").waitFor({ timeout: 5000 });
  await closeSettings();
});

const ssh = sshEnv();
const dockerHost = process.env.QUILLO_TEST_DOCKER_HOST;
if (!dockerHost && process.env.CI === "true") throw new Error("QUILLO_TEST_DOCKER_HOST is not set: start scripts/servers.sh first");
const uploadSkip = !ssh ? "QUILLO_TEST_SSH_* not set" : !dockerHost ? "no test Docker engine" : false;

test("the containers page uploads an archive to a saved connection and loads it there", { skip: uploadSkip }, async () => {
  const docker = (...args) =>
    execFileSync("docker", args, { encoding: "utf8", timeout: 60000, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, DOCKER_HOST: dockerHost } }).trim();
  const present = (ref) => {
    try {
      docker("image", "inspect", ref);
      return true;
    } catch {
      return false;
    }
  };
  // A one-file image saved to an archive and then dropped, so only the upload brings it back.
  const ref = `quillo-upload-${process.pid}:e2e`;
  const archive = path.join(home, "image.tar");
  const layer = path.join(home, "layer");
  fs.mkdirSync(layer);
  fs.writeFileSync(path.join(layer, "hello"), "uploaded\n");
  execFileSync("tar", ["-C", layer, "-cf", `${layer}.tar`, "hello"]);
  docker("import", `${layer}.tar`, ref);
  docker("save", "-o", archive, ref);
  docker("rmi", ref);
  assert.equal(present(ref), false);
  try {
    // An earlier test leaves the policy strict; this host is new to the known hosts.
    await must(page, "SettingsAPI", "Update", [{ hostKeyPolicy: "tofu" }]);
    const saved = await must(page, "ConnectionsAPI", "Save", [
      { id: "", name: "image box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] },
      { password: ssh.password },
    ]);
    await page.reload();
    await page.waitForFunction(() => !!window.quillo?.stores, null, { timeout: 15000 });
    await must(page, "EchoAPI", "Echo", ["ready"]);
    await openSettings("containers");
    const pageEl = page.locator('.settings-page[data-page="containers"]');
    await pageEl.locator(`select[name="uploadTarget"] option[value="${saved.id}"]`).waitFor({ state: "attached", timeout: 10000 });
    await pageEl.locator('select[name="uploadTarget"]').selectOption(saved.id);
    const upload = pageEl.locator("button[data-upload]");
    assert.equal(await upload.textContent(), "Upload & load");
    assert.equal(await upload.isDisabled(), true, "no file chosen yet");

    await pageEl.getByRole("button", { name: "Choose file" }).click();
    const chooser = page.locator(".host-dialog input[type=file]");
    await chooser.waitFor({ timeout: 10000 });
    await chooser.setInputFiles(archive);
    await pageEl.locator("[data-file]", { hasText: "image.tar" }).waitFor({ timeout: 10000 });

    await upload.click();
    const result = pageEl.locator("[data-result]");
    await result.waitFor({ timeout: 60000 });
    assert.equal(await result.getAttribute("class"), "settings-result ok", await result.textContent());
    assert.match(await result.textContent(), new RegExp(`Loaded image: ${ref}`));
    assert.equal(await pageEl.locator("[data-file]").textContent(), "No file selected");
    assert.equal(await upload.isDisabled(), true, "the file is cleared after a success");
    assert.equal(present(ref), true, "the engine has the uploaded image");

    // A failure shows the error as not ok: the archive is not an image.
    const junk = path.join(home, "junk.tar");
    fs.writeFileSync(junk, "not an image archive\n");
    await pageEl.getByRole("button", { name: "Choose file" }).click();
    await chooser.waitFor({ timeout: 10000 });
    await chooser.setInputFiles(junk);
    await pageEl.locator("[data-file]", { hasText: "junk.tar" }).waitFor({ timeout: 10000 });
    assert.equal(await result.count(), 0, "a new file clears the result");
    await upload.click();
    await result.waitFor({ timeout: 60000 });
    assert.equal(await result.getAttribute("class"), "settings-result error");
    assert.notEqual((await result.textContent()).trim(), "");
    assert.equal(await pageEl.locator("[data-file]").textContent(), "junk.tar", "a failure keeps the file");
    await closeSettings();
  } finally {
    try {
      docker("rmi", "-f", ref);
    } catch {
      // Never loaded.
    }
  }
});

test("the browser page keeps the home address and unique favourites", async () => {
  await openSettings("browser");
  await page.locator('input[name="browserHome"]').fill("  https://home.example/  ");
  await page.locator('input[name="browserHome"]').press("Enter");
  for (const fav of ["https://a.example/", " https://a.example/ ", "https://b.example/"]) {
    await page.locator('input[name="favorite"]').fill(fav);
    await page.getByRole("button", { name: "Add favorite" }).click();
  }
  await until(async () => (await must(page, "SettingsAPI", "GetBrowserSettings", [])).favorites.length === 2, "two favourites");
  await page.locator('[data-list="favorites"] li').filter({ hasText: "https://a.example/" }).getByRole("button").click();
  await until(async () => {
    const b = await must(page, "SettingsAPI", "GetBrowserSettings", []);
    return b.home === "https://home.example/" && JSON.stringify(b.favorites) === JSON.stringify(["https://b.example/"]);
  }, "home and one favourite");
  await closeSettings();
});

test("without native panes the browser tab says where web pages open", async () => {
  await page.evaluate(() =>
    window.quillo.stores.tabs.getState().openTab({ sessionId: "b1", title: "Browser", connectionId: "", kind: "browser", status: "connected", url: "https://b.example/" }),
  );
  await page.getByText("Web pages open only in the desktop window").waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.browser-bar input[name="url"]').inputValue(), "https://b.example/");
  assert.equal(await page.evaluate(() => window.quillo.stores.tabs.getState().tabs.find((t) => t.sessionId === "b1").title), "b");
  assert.equal(await page.locator(".browser-no-panes button").textContent(), "Open in system browser");
});

test("the update footer checks, installs with progress and restarts into the new version", async () => {
  // A release server with 0.0.9 for this platform, and a copy of the host as the program.
  const site = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-site-"));
  fs.mkdirSync(path.join(site, "linux/0.0.9"), { recursive: true });
  fs.copyFileSync("/usr/bin/true", path.join(site, "linux/0.0.9/quillo"));
  fs.appendFileSync(path.join(site, "linux/0.0.9/quillo"), Buffer.alloc(2 << 20)); // several progress reports
  const py = spawn("python3", ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site], { stdio: ["ignore", "pipe", "pipe"] });
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("http.server did not start")), 15000);
    let out = "";
    py.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/port (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${m[1]}`);
      }
    });
  });
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-bin-"));
  const exe = path.join(bin, "quillo-serve-test");
  fs.copyFileSync(path.join(buildDir, "tests/e2e/quillo-serve-test"), exe);
  fs.chmodSync(exe, 0o755);
  process.env.QUILLO_DOWNLOAD_BASE = base;
  let own, ownBrowser;
  try {
    own = await startServe([], exe);
    ownBrowser = await launchChromium();
    const { page: p } = await openPage(ownBrowser.context, own);
    await callIn(p, "SettingsAPI", "Update", [{ language: "en" }]);
    await p.evaluate(() => window.quillo.stores.settings.getState().load());
    await p.evaluate(() =>
      window.quillo.stores.tabs.getState().openTab({ sessionId: "__settings__", title: "Settings", connectionId: "", kind: "settings", status: "connected" }),
    );
    // The quiet check at start found the newer version.
    await p.locator(".update-latest").waitFor({ timeout: 15000 });
    assert.match(await p.locator(".update-version").textContent(), /quillo v0\.0\.7 → v0\.0\.9/);
    await p.locator('[data-update="download"]').click();
    await p.locator('[data-update="restart"]').waitFor({ timeout: 30000 });
    assert.equal(await p.locator(".update-status").textContent(), "v0.0.9 installed — restart to apply");
    assert.deepEqual(fs.readdirSync(bin).sort(), ["quillo-serve-test", "quillo-serve-test.old"]);
    assert.equal(fs.statSync(exe).size, fs.statSync(path.join(site, "linux/0.0.9/quillo")).size);

    await p.locator('[data-update="restart"]').click();
    const ended = await Promise.race([own.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    assert.notEqual(ended, null, "the host quits after starting its replacement");
  } finally {
    delete process.env.QUILLO_DOWNLOAD_BASE;
    await stopAll(ownBrowser, own);
    py.kill();
    fs.rmSync(site, { recursive: true, force: true, maxRetries: 10 });
    fs.rmSync(bin, { recursive: true, force: true, maxRetries: 10 });
  }
});
