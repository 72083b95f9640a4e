// A page driven without Playwright attached. Playwright keeps the DevTools network domain
// on for its pages, so Chromium copies every WebSocket frame into a DevTools event; during
// a terminal flood that alone halves what the page can draw. So the page is set up with
// Playwright, which then lets go, and is driven from here over the DevTools protocol with
// the runtime and input domains only.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { top } from "../../tests/e2e/harness.mjs";
import { freePort } from "../../tests/e2e/terminal_page.mjs";

const require = createRequire(path.join(top, "frontend/package.json"));
const WebSocket = require("ws");
const { chromium } = require("playwright-core");

// Starts Chromium with a debugging port; `setup(page)` runs with Playwright attached and
// returns what the bench needs from it. Resolves to { bare, result, close }.
export async function bareChromium(url, setup) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-bare-chromium-"));
  const child = spawn(
    "/usr/bin/chromium",
    ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
      `--remote-debugging-port=${port}`, `--user-data-dir=${dir}`, "--window-size=1280,800", "about:blank"],
    { stdio: "ignore", detached: true },
  );
  const close = async () => {
    // Its helper processes too: they would go on writing into the profile.
    process.kill(-child.pid, "SIGKILL");
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  };
  try {
    const browser = await connectWithRetry(`http://127.0.0.1:${port}`);
    const page = await browser.contexts()[0].newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(url);
    const result = await setup(page);
    const pageUrl = page.url();
    await browser.close();  // over CDP this only disconnects
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const target = targets.find((t) => t.type === "page" && t.url === pageUrl);
    if (!target) throw new Error("the page is gone");
    const bare = await BarePage.open(target.webSocketDebuggerUrl);
    return { bare, result, close: () => (bare.close(), close()) };
  } catch (err) {
    await close();
    throw err;
  }
}

async function connectWithRetry(endpoint) {
  for (let i = 0; ; i++) {
    try {
      return await chromium.connectOverCDP(endpoint);
    } catch (err) {
      if (i > 50) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

class BarePage {
  static async open(wsUrl) {
    const ws = new WebSocket(wsUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => (ws.once("open", resolve), ws.once("error", reject)));
    return new BarePage(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 0;
    this.waiting = new Map();
    ws.on("message", (m) => {
      const msg = JSON.parse(m);
      const done = msg.id && this.waiting.get(msg.id);
      if (done) {
        this.waiting.delete(msg.id);
        done(msg);
      }
    });
  }

  send(method, params = {}) {
    return new Promise((resolve, reject) => {
      const id = ++this.next;
      this.waiting.set(id, (msg) => (msg.error ? reject(new Error(`${method}: ${msg.error.message}`)) : resolve(msg.result)));
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // Evaluates `fn` (a function's source) with JSON arguments in the page; its value back.
  async evaluate(fn, ...args) {
    const r = await this.send("Runtime.evaluate", {
      expression: `(${fn.toString()})(...${JSON.stringify(args)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  // Loads a script file into the page.
  async addScript(file) {
    const r = await this.send("Runtime.evaluate", { expression: fs.readFileSync(file, "utf8") });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.text);
  }

  // One key through the real input path (keydown, keypress with its text, keyup).
  async press(key, code, keyCode, { text = "", ctrl = false } = {}) {
    const modifiers = ctrl ? 2 : 0;
    await this.send("Input.dispatchKeyEvent", { type: text ? "keyDown" : "rawKeyDown", key, code, windowsVirtualKeyCode: keyCode, modifiers, text });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", key, code, windowsVirtualKeyCode: keyCode, modifiers });
  }

  // Text typed as one input, then Enter: the whole line reaches the terminal at once.
  async typeLine(text) {
    await this.evaluate(() => document.querySelector(".term-host.visible .xterm-helper-textarea").focus());
    await this.send("Input.insertText", { text });
    await this.press("Enter", "Enter", 13, { text: "\r" });
  }

  close() {
    this.ws.close();
  }
}
