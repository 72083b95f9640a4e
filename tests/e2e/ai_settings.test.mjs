// The AI settings page and the plug-in page in headless Chromium against quillo-serve: a
// provider added against the scripted model server with its models detected, tested and
// removed, its key never shown back; the default mode; and the plug-in page showing a real
// MCP server (server-everything) connected with its tools beside a failing plug-in's warning.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { buildDir, top, startAll, must, stopAll, openSettings as openSettingsIn } from "./harness.mjs";

// The host gets a data folder and an agent-library home of its own (it inherits this environment).
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-aiset-"));
process.env.XDG_CONFIG_HOME = path.join(home, "config");
process.env.XDG_DATA_HOME = path.join(home, "data");
process.env.YUQ_HOME = path.join(home, "yuq");

const everything = path.join(top, "tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const mcpMissing = fs.existsSync(everything) ? "" : `${everything} is missing: run npm ci in tests/mcp`;
if (mcpMissing && process.env.CI === "true") throw new Error(mcpMissing);
fs.mkdirSync(process.env.YUQ_HOME, { recursive: true });
fs.writeFileSync(
  path.join(process.env.YUQ_HOME, "settings.json"),
  JSON.stringify({
    plugins: [
      ...(mcpMissing ? [] : [{ name: "everything", command: [process.execPath, everything, "stdio"] }]),
      { name: "broken", command: [path.join(home, "no-such-program")] },
    ],
  }),
);

const artifacts = process.env.QUILLO_ARTIFACTS ?? path.join(top, "tests/e2e/artifacts");
const secretKey = "sk-e2e-secret-7f3a";
let llm, releases, serve, browser, page;

// A release server on loopback: one version with two plug-in files, the page's installs'
// only source (the host reads its address from the environment).
const releaseFiles = { "yuq-everything": "#!/bin/sh\n", "yuq-web.exe": "w".repeat(300000) };
async function startReleaseServer() {
  const links = (names) => names.map((n) => `<a href="${n}">${n}</a>`).join("\n");
  const server = http.createServer((req, res) => {
    const file = req.url.match(/^\/linux\/1\.0\.0\/plugins\/([^/]+)$/)?.[1];
    if (req.url === "/linux/") res.end(links(["1.0.0/"]));
    else if (req.url === "/linux/1.0.0/plugins/") res.end(links(Object.keys(releaseFiles)));
    else if (file && releaseFiles[file] !== undefined) {
      res.writeHead(200, { "Content-Length": releaseFiles[file].length });
      res.end(releaseFiles[file]);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

// The scripted model endpoint: two models to list and one chat answer for the test button.
async function startModelServer() {
  const script = path.join(home, "llm.json");
  fs.writeFileSync(
    script,
    JSON.stringify({
      models: { body: JSON.stringify({ object: "list", data: [{ id: "m-beta" }, { id: "m-alpha" }] }) },
      replies: [{ body: JSON.stringify({ id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }] }) }],
    }),
  );
  const child = spawn(path.join(buildDir, "tests/fixtures/quillo-llm-server"), [script, "120"], { stdio: ["ignore", "pipe", "inherit"] });
  const base = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("quillo-llm-server did not start")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/LLM_BASE_URL=(\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", () => reject(new Error("quillo-llm-server ended")));
  });
  return { child, base };
}

before(async () => {
  llm = await startModelServer();
  releases = await startReleaseServer();
  process.env.YUQ_DOWNLOAD_BASE = `http://127.0.0.1:${releases.address().port}`;
  ({ serve, browser, page } = await startAll());
  await must(page, "SettingsAPI", "Update", [{ language: "en" }]);
  await page.evaluate(() => window.quillo.stores.settings.getState().load());
});

after(async () => {
  await stopAll(browser, serve);
  llm?.child.kill("SIGTERM");
  releases?.close();
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 10 });
});

const openSettings = (section) => openSettingsIn(page, section);

const stored = () => must(page, "SettingsAPI", "Get", []);

test("the AI page adds a provider with detected models, tests it, keeps its key hidden and removes it", async () => {
  await openSettings("ai");
  await page.getByText("No AI providers configured yet").waitFor();
  await page.locator('[data-action="add-provider"]').click();
  const editor = page.locator(".ai-editor");
  await editor.locator('input[name="name"]').fill("Scripted");
  await editor.locator('input[name="baseUrl"]').fill(llm.base);
  await editor.locator('input[name="apiKey"]').fill(secretKey);

  await editor.locator('[data-action="detect"]').click();
  const picker = editor.locator("[data-model-picker]");
  await picker.getByText("Detected models (2)").waitFor();
  // Sorted by id, nothing checked yet, so nothing to apply.
  assert.deepEqual(await picker.locator(".ai-picker-id").allTextContents(), ["m-alpha", "m-beta"]);
  assert.equal(await picker.locator('[data-action="apply-models"]').isDisabled(), true);
  await picker.locator('input[name="modelSearch"]').fill("BETA");
  assert.deepEqual(await picker.locator(".ai-picker-id").allTextContents(), ["m-beta"]);
  await picker.locator('input[name="modelSearch"]').fill("");
  await picker.locator('[data-action="toggle-all"]').click();
  await picker.getByText("2 selected").waitFor();
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, "ai-settings-editor.png") });
  await picker.locator('[data-action="apply-models"]').click();
  await editor.getByText("Applied 2 models").waitFor();
  assert.equal(await editor.locator('input[name="models"]').inputValue(), "m-alpha, m-beta");
  assert.equal(await editor.locator('select[name="model"]').inputValue(), "m-alpha");

  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached", timeout: 10000 });
  const row = page.locator(".ai-page-row").first();
  await row.getByText("Scripted").waitFor();
  assert.equal(await row.locator(".ai-page-model").textContent(), "m-alpha");
  assert.equal(await row.locator("[data-key-badge]").textContent(), "key set");
  const s = await stored();
  assert.equal(s.providers.length, 1);
  assert.equal(s.activeProvider, s.providers[0].id);
  assert.deepEqual(s.providers[0].models, ["m-alpha", "m-beta"]);
  assert.equal(s.providers[0].hasKey, true);
  assert.equal(JSON.stringify(s).includes(secretKey), false);

  // Opened again: the key field is empty, the stored key is kept and used by the test.
  await row.click();
  assert.equal(await editor.locator('input[name="apiKey"]').inputValue(), "");
  assert.equal(await editor.locator('input[name="apiKey"]').getAttribute("placeholder"), "••••••••");
  assert.equal((await page.content()).includes(secretKey), false);
  await editor.locator('[data-action="test"]').click();
  await editor.locator(".ai-editor-result").getByText("provider responded").waitFor({ timeout: 20000 }).catch(async (err) => assert.fail(`${err}: ${await editor.locator(".ai-editor-result").textContent()}`));
  assert.equal(await editor.locator(".ai-editor-result.ok").count(), 1);
  await editor.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await stored()).providers[0].hasKey, true);

  await row.locator('[data-action="remove"]').click();
  await page.locator(".dialog").getByText('Remove provider "Scripted"?').waitFor();
  await page.locator(".dialog .btn.primary").click();
  await page.getByText("No AI providers configured yet").waitFor();
  assert.deepEqual((await stored()).providers ?? [], []);
});

test("the default mode is written at once and shown after the screen reloads", async () => {
  await openSettings("ai");
  await page.locator('select[name="aiDefaultMode"]').selectOption("review");
  for (let i = 0; i < 100 && (await stored()).aiDefaultMode !== "review"; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await stored()).aiDefaultMode, "review");
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await openSettings("ai");
  assert.equal(await page.locator('select[name="aiDefaultMode"]').inputValue(), "review");
});

test("the plug-in page shows a connected plug-in with its tools and a failing plug-in's warning", async (t) => {
  await openSettings("plugins");
  const broken = page.locator('.plugin-row[data-plugin="broken"]');
  await broken.waitFor({ timeout: 30000 });
  assert.equal(await broken.locator(".badge").textContent(), "connection failed");
  const warnings = await page.locator("[data-plugin-warning]").allTextContents();
  assert.ok(warnings.some((w) => w.includes("broken")), `warnings: ${warnings}`);
  if (mcpMissing) return t.skip(mcpMissing);
  const row = page.locator('.plugin-row[data-plugin="everything"]');
  await row.waitFor();
  assert.match(await row.locator(".ai-page-name").textContent(), /^everything · v\S+/);
  assert.match(await row.locator(".ai-page-model").textContent(), /^stdio · \d+ tools$/);
  assert.match(await row.getAttribute("title"), /(^|, )echo(, |$)/);
  await page.getByText(`Plug-ins folder: ${path.join(process.env.YUQ_HOME, "plugins")}`).waitFor();
  await page.screenshot({ path: path.join(artifacts, "plugins-settings.png") });
});

test("the plug-in page lists the release's plug-ins and installs one in the background", async () => {
  await openSettings("plugins");
  const web = page.locator('[data-available="web"]');
  await web.waitFor({ timeout: 20000 });
  assert.deepEqual(await page.locator("[data-available]").evaluateAll((els) => els.map((e) => e.dataset.available)), ["everything", "web"]);
  if (!mcpMissing) await page.locator('[data-available="everything"]').getByText("installed").waitFor();
  assert.equal(await web.locator(".badge").count(), 0);
  await web.getByRole("button", { name: "Install" }).click();
  await page.getByText("New plug-ins take effect when the program starts again.").waitFor({ timeout: 20000 });
  assert.equal(fs.readFileSync(path.join(process.env.YUQ_HOME, "plugins/yuq-web.exe"), "utf8"), releaseFiles["yuq-web.exe"]);
  assert.equal(await web.getByRole("button", { name: "Install" }).isDisabled(), false);
});
