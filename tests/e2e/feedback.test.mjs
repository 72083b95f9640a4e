// What a user sees of a failure and of a slow action, in headless Chromium against
// quillo-serve, the real sshd and the test Docker engine: a refused SSH password reads as a
// sentence in the page's language with the server's own text below it, and a container's
// stop (about ten seconds: its shell ignores SIGTERM) spins on the pressed button until it
// ends, then says so. Screenshots of both, in both languages, themes and window sizes, go to
// the build folder. A model endpoint that is down spins in the assistant until its failure
// reads as a sentence too.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { buildDir, launchChromium, must, startServe, stopAll } from "./harness.mjs";
import { isolatedConfig, openWatchedPage, sshEnv } from "./terminal_page.mjs";

const ssh = sshEnv();
const docker = process.env.QUILLO_TEST_DOCKER_HOST ? { host: process.env.QUILLO_TEST_DOCKER_HOST, image: process.env.QUILLO_TEST_DOCKER_IMAGE } : null;
if (!docker && process.env.CI === "true") throw new Error("QUILLO_TEST_DOCKER_HOST is not set: start scripts/servers.sh first");
const skip = !ssh ? "QUILLO_TEST_SSH_* not set" : false;
const skipDocker = skip || (!docker ? "no test Docker engine" : false);

const artifacts = path.join(buildDir, "e2e-artifacts");
const name = `quillo-feedback-${process.pid}`;
let serve, browser, page, work;

const cli = (...args) => execFileSync("docker", args, { encoding: "utf8", timeout: 60000, env: { ...process.env, DOCKER_HOST: docker.host } }).trim();
const settings = (call) => page.evaluate(call);

// Every language, theme and size, each drawn before it is taken; `check` runs in each.
async function shootAll(file, check) {
  fs.mkdirSync(artifacts, { recursive: true });
  for (const language of ["zh", "en"]) {
    await settings(`window.quillo.stores.settings.getState().setLanguage("${language}")`);
    for (const theme of ["dark", "light"]) {
      await settings(`window.quillo.stores.settings.getState().setTheme("${theme}")`);
      await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, theme);
      for (const size of [{ width: 1280, height: 800 }, { width: 720, height: 480 }]) {
        await page.setViewportSize(size);
        await check?.(language);
        await page.screenshot({ path: path.join(artifacts, `${file}-${language}-${theme}-${size.width}.png`) });
      }
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await settings(`window.quillo.stores.settings.getState().setLanguage("zh")`);
}

before(async () => {
  if (skip) return;
  if (docker) cli("run", "-d", "--name", name, docker.image, "sh", "-c", "while true; do sleep 0.2; done");
  work = isolatedConfig();
  serve = await startServe();
  browser = await launchChromium();
  ({ page } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "zh", theme: "dark" }]);
  // A model endpoint where nothing listens.
  await must(page, "SettingsAPI", "AddProvider", [{ name: "down", baseUrl: "http://127.0.0.1:1/v1", model: "m1" }, "test-key"]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  if (docker && !skip) {
    try {
      cli("rm", "-f", name);
    } catch {
      // Never made.
    }
  }
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

test("a refused SSH password reads as a Chinese sentence with the server's text below it", { skip }, async () => {
  await page.locator('button[aria-label="连接"]').first().click();
  await page.getByRole("button", { name: "新建连接" }).click();
  const form = page.locator(".conn-form");
  await form.locator('input[name="host"]').fill(ssh.host);
  await form.locator('input[name="port"]').fill(String(ssh.port));
  await form.locator('input[name="user"]').fill(ssh.user);
  await form.locator('input[name="password"]').fill("wrong-password");
  await form.getByRole("button", { name: "保存并连接" }).click();
  const error = form.locator(".conn-form-error");
  await error.waitFor({ timeout: 30000 });
  assert.equal(await error.locator(".error-sentence").innerText(), "服务器拒绝了登录，请检查用户名和密码（或密钥）。");
  assert.match(await error.locator(".error-detail").innerText(), /^ssh: unable to authenticate: permission denied \(password\)$/);
  assert.equal(await error.getAttribute("title"), await error.locator(".error-detail").innerText());
  await shootAll("error-ssh-refused", async (language) => {
    const want = language === "zh" ? "服务器拒绝了登录，请检查用户名和密码（或密钥）。" : "The server refused the login; check the user name and password (or key).";
    await error.locator(".error-sentence", { hasText: want }).waitFor({ timeout: 10000 });
  });
  await form.getByRole("button", { name: "取消" }).click();
});

test("a container's stop spins on its button until it ends, then says it stopped", { skip: skipDocker }, async () => {
  const saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "docker box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] },
    { password: ssh.password },
  ]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await page.locator('button[aria-label="连接"]').first().click();
  await page.locator(`.picker-entry[data-connection-id="${saved.id}"] .picker-connect`).click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  await page.locator('button[aria-label="容器"]').click();
  const panel = page.locator(".containers-panel");
  const row = panel.locator(`.containers-row[data-container="${name}"]`);
  await row.waitFor({ timeout: 20000 });
  await row.locator('[data-act="stop"]').click();
  // The pressed button spins and the others wait; the shell ignores SIGTERM, so the stop
  // runs its ten-second grace and the spinner is there to be seen.
  await row.locator('[data-act="stop"] [data-spinner]').waitFor({ timeout: 5000 });
  assert.equal(await row.locator('[data-act="restart"]').isDisabled(), true);
  await panel.locator("[data-containers-busy]").waitFor();
  await shootAll("spinner-container-stop", async () => {
    if ((await row.locator('[data-act="stop"] [data-spinner]').count()) === 0) return;
    await row.locator('[data-act="stop"] [data-spinner]').waitFor({ timeout: 2000 });
  });
  const done = panel.locator("[data-containers-done]");
  await done.waitFor({ timeout: 30000 });
  assert.equal((await done.innerText()).trim(), `已停止“${name}”`);
  await panel.locator(`.containers-row[data-container="${name}"][data-state="exited"]`).waitFor({ timeout: 20000 });
  assert.equal(await panel.locator("[data-spinner]").count(), 0);
  await shootAll("done-container-stop", async (language) => {
    await done.getByText(language === "zh" ? `已停止“${name}”` : `Stopped \u201c${name}\u201d`).waitFor({ timeout: 10000 });
  });
});

test("a model endpoint that is down spins in the assistant, then reads as a sentence over the client's text", { skip: skipDocker }, async () => {
  // On the terminal the test before opened.
  const panel = page.locator('[data-ai="panel"]');
  await page.locator('.session-header button[aria-label="AI 助手"]').click();
  await panel.waitFor();
  await panel.locator('[data-ai="input"]').fill("你好");
  await panel.locator('[data-ai="input"]').press("Enter");
  const reply = panel.locator('[data-ai-msg="assistant"]').last();
  const error = reply.locator(".ai-error");
  // The client tries again for about twenty seconds before it gives up; meanwhile the reply
  // spins.
  const spinner = reply.locator(".ai-pending [data-spinner]");
  await spinner.waitFor({ timeout: 10000 });
  await shootAll("spinner-model-down", async () => {
    if ((await error.count()) === 0) await spinner.waitFor({ timeout: 2000 });
  });
  await error.waitFor({ timeout: 90000 });
  assert.equal(await error.locator(".error-sentence").innerText(), "无法连接到模型服务，请检查接口地址和网络。");
  assert.match(await error.locator(".error-detail").innerText(), /call api: http: Failed to connect to 127\.0\.0\.1 port 1/);
  assert.equal(await reply.locator("[data-spinner]").count(), 0);
  await shootAll("error-model-down", async (language) => {
    const want = language === "zh" ? "无法连接到模型服务，请检查接口地址和网络。" : "The model service cannot be reached; check its address and the network.";
    await error.locator(".error-sentence", { hasText: want }).waitFor({ timeout: 10000 });
  });
});
