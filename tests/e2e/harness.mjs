// Shared pieces of the page tests: starting a host, Chromium, the test endpoints, and calls
// from the page by the method ids the service manifests give.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";
import os from "node:os";
import { fileURLToPath } from "node:url";
import { loadManifests } from "../../src/framework/bindgen/manifest.mjs";
import { socketProxy } from "./socket_proxy.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, "../..");
const require = createRequire(path.join(top, "frontend/package.json"));
const { chromium } = require("playwright-core");

export const buildDir = path.resolve(top, process.env.QUILLO_BUILD_DIR ?? "build");

// Each test file gets settings and keys of its own: never the user's, nor another run's
// (a file may still choose its own folders after this import).
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-home-"));
process.env.XDG_CONFIG_HOME = path.join(scratch, "config");
process.env.XDG_DATA_HOME = path.join(scratch, "data");

// Starts quillo-serve-test (with `extra` arguments) and waits (bounded) for its address line.
// `bin` runs another copy of it (a test that lets the program replace its own executable).
export async function startServe(extra = [], bin = path.join(buildDir, "tests/e2e/quillo-serve-test")) {
  const child = spawn(bin, ["--test-endpoints", ...extra], { stdio: ["ignore", "pipe", "pipe"], cwd: fs.mkdtempSync(path.join(os.tmpdir(), "quillo-e2e-")) });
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

// Starts a host and Chromium with the page open in it, for a test file's before(); a failed
// start ends what it started.
export async function startAll() {
  const serve = await startServe();
  let browser;
  try {
    browser = await launchChromium();
    return { serve, browser, ...(await openPage(browser.context, serve)) };
  } catch (err) {
    await stopAll(browser, serve);
    throw err;
  }
}

// Ends a test file's Chromium and host; either may be missing when its start failed.
export async function stopAll(browser, serve, signal = "SIGKILL") {
  await browser?.close();
  if (serve && serve.child.exitCode === null) serve.child.kill(signal);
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
  return { context, close: async () => { await context.close(); fs.rmSync(userDataDir, { recursive: true, force: true, maxRetries: 10 }); } };
}

// Opens the page and waits until its runtime is up.
export async function openPage(context, serve) {
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  await page.goto(serve.address);
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  // A call that answers shows the socket is open.
  await must(page, "EchoAPI", "Echo", ["ready"]);
  return { page, logs };
}

// Method ids by "Service.Method", as the generator gives them to both sides: the product's
// services, the page's own and the test host's.
export const methodIds = (() => {
  const files = [];
  for (const dir of ["src/app/api", "frontend/api", "tests/app/api"].map((d) => path.join(top, d))) {
    if (!fs.existsSync(dir)) continue;
    for (const f of fs.readdirSync(dir).sort()) if (f.endsWith(".json")) files.push(path.join(dir, f));
  }
  const ids = {};
  for (const service of loadManifests(files).services.values()) for (const m of service.methods) ids[`${service.name}.${m.name}`] = m.id;
  return ids;
})();

export function methodIdOf(service, method) {
  const id = methodIds[`${service}.${method}`];
  if (id === undefined) throw new Error(`no manifest declares ${service}.${method}`);
  return id;
}

// Calls a service from the page: {ok: true, r} or {ok: false, e} with the rejection as it stands.
export const callIn = (page, service, method, args) =>
  page.evaluate(
    ([id, a]) =>
      window.quillo.call(id, a).then(
        (r) => ({ ok: true, r }),
        (e) => ({ ok: false, e }),
      ),
    [methodIdOf(service, method), args],
  );

// Opens the settings tab (or brings it forward) on `section` and waits for that page.
export async function openSettings(page, section) {
  await page.evaluate((s) => {
    const q = window.quillo.stores;
    q.layout.getState().setSettingsSection(s);
    if (!q.tabs.getState().tabs.some((t) => t.kind === "settings")) {
      q.tabs.getState().openTab({ sessionId: "__settings__", title: "Settings", connectionId: "", kind: "settings", status: "connected" });
    } else q.tabs.getState().setActive("__settings__");
  }, section);
  await page.locator(`.settings-page[data-page="${section}"]`).waitFor({ timeout: 10000 });
}

export async function must(page, service, method, args) {
  const r = await callIn(page, service, method, args);
  if (!r.ok) throw new Error(`${service}.${method}: ${r.e}`);
  return r.r;
}

// Routes the sockets of pages opened from now on at the returned address through this
// process: every call is recorded as [name, args] ("#id" for an id no manifest declares);
// the names in `table` are answered here (a function of the arguments; what it throws
// becomes the call's error text), the rest go on to the host.
export async function routeCalls(serve, table = {}) {
  const calls = [];
  const names = new Map(Object.entries(methodIds).map(([name, id]) => [id, name]));
  const proxy = await socketProxy(serve);
  proxy.route((ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      let msg;
      try {
        msg = JSON.parse(String(text));
      } catch {
        return server.send(text);
      }
      if (msg.t !== "call") return server.send(text);
      const name = names.get(msg.m) ?? `#${msg.m}`;
      calls.push([name, msg.a]);
      const answer = table[name];
      if (!answer) return server.send(text);
      let reply;
      try {
        reply = { t: "ret", id: msg.id, ok: true, r: answer(...msg.a) };
      } catch (e) {
        reply = { t: "ret", id: msg.id, ok: false, e: String(e) };
      }
      ws.send(JSON.stringify(reply));
    });
  });
  return { calls, address: proxy.address };
}

// Sets the page's language and theme through its settings store and waits until both are drawn.
export async function setLook(page, language, theme) {
  await page.evaluate(async ([l, t]) => {
    const s = window.quillo.stores.settings.getState();
    await s.setLanguage(l);
    await s.setTheme(t);
  }, [language, theme]);
  await page.waitForFunction(([l, t]) => {
    const v = window.quillo.stores.settings.getState().view;
    return v?.language === l && v?.theme === t;
  }, [language, theme]);
  // Two frames: the stores' change drawn, then laid out.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
