// Shared pieces of the page tests: starting a host, Chromium, and the test endpoints.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";
import os from "node:os";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, "../..");
const require = createRequire(path.join(top, "frontend/package.json"));
const { chromium } = require("playwright-core");

export const buildDir = path.resolve(top, process.env.QUILLO_BUILD_DIR ?? "build");

// Starts quillo-serve-test and waits (bounded) for its address line.
export async function startServe() {
  const bin = path.join(buildDir, "tests/e2e/quillo-serve-test");
  const child = spawn(bin, ["--test-endpoints"], { stdio: ["ignore", "pipe", "pipe"], cwd: fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-")) });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const address = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`quillo-serve-test did not start: ${stderr}`)), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", () => reject(new Error(`quillo-serve-test ended: ${stderr}`)));
  });
  const url = new URL(address);
  return {
    child,
    address,
    origin: url.origin,
    port: Number(url.port),
    token: url.searchParams.get("token"),
    exited,
    stderr: () => stderr,
  };
}

export async function endpoint(serve, pathName, body) {
  const res = await fetch(serve.origin + pathName, {
    method: body === undefined ? "GET" : "POST",
    headers: { Authorization: `Bearer ${serve.token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${pathName}: ${res.status}`);
  return res.json();
}

export async function launchChromium() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
    viewport: { width: 1280, height: 800 },
  });
  return { context, close: async () => { await context.close(); fs.rmSync(userDataDir, { recursive: true, force: true }); } };
}

// Opens the page and waits until its runtime is up.
export async function openPage(context, serve) {
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  await page.goto(serve.address);
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  // A call that answers shows the socket is open.
  await page.evaluate(() => window.quillo.call(window.quillo.methodId("EchoAPI", "Echo"), ["ready"]));
  return { page, logs };
}
