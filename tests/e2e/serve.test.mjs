// The page in headless Chromium against the headless host: loading, calls, errors, event
// order and volume, the token and Origin checks, drops, title and outside links.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startAll, endpoint, callIn, methodIdOf, stopAll } from "./harness.mjs";

let serve, browser, page, logs;

before(async () => {
  ({ serve, browser, page, logs } = await startAll());
});

after(async () => {
  await stopAll(browser, serve);
});

const echo = (method, args) => callIn(page, "EchoAPI", method, args);

test("the page loads with the frame, its background and the embedded fonts", async () => {
  assert.equal(await page.title(), "quillo");
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(18, 18, 23)");
  const fontFaces = await page.evaluate(() =>
    [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r instanceof CSSFontFaceRule).map((r) => r.cssText),
  );
  assert.ok(fontFaces.some((t) => t.includes("JetBrains Mono") && t.includes("data:font/woff2") && /font-weight: 400/.test(t)));
  assert.ok(fontFaces.some((t) => /font-weight: 700/.test(t)));
  assert.ok(await page.locator("[data-drag-region]").count());
  for (const path of ["/assets/index.js", "/assets/index.css"]) {
    assert.equal((await fetch(serve.origin + path)).status, 200, path);
  }
  assert.equal((await fetch(serve.origin + "/nothing-here")).status, 404);
});

test("calls round-trip with records converted", async () => {
  assert.deepEqual(await echo("Echo", ["héllo <&> \u2028"]), { ok: true, r: "héllo <&> \u2028" });
  assert.deepEqual(await echo("Add", [40, 2]), { ok: true, r: 42 });
  const d = await echo("Describe", [{ id: "x", children: [{ name: "c", size: 3 }] }]);
  assert.equal(d.r.count, 1);
  assert.deepEqual(d.r.children, [{ name: "c", size: 3 }]);
  assert.equal("tags" in d.r, false);
});

test("error texts reach the page as they stand", async () => {
  const cases = [
    ["Fail", ['host key mismatch for "h": <changed>'], 'host key mismatch for "h": <changed>'],
    ["Throw", [], "internal error: boom"],
    ["Add", [1], "EchoAPI.Add: want 2 arguments, got 1"],
    ["Add", [1, "2"], "EchoAPI.Add: argument 2: want number, got string"],
  ];
  for (const [m, args, want] of cases) {
    const r = await echo(m, args);
    assert.equal(typeof r.e, "string", m);
    assert.deepEqual(r, { ok: false, e: want }, m);
  }
  const unknown = await page.evaluate(() => window.quillo.call(12345, []).catch((e) => e));
  assert.equal(unknown, "unknown method id 12345");
});

test("a cancelled call rejects at once and a late answer is ignored", async () => {
  const r = await page.evaluate(async ([emit, echo]) => {
    const c = window.quillo.callCancellable(emit, ["noone", 4, 5000]);
    c.cancel();
    const got = await c.promise.catch((e) => e);
    const after = await window.quillo.call(echo, ["still fine"]);
    return [got, after];
  }, [methodIdOf("EchoAPI", "Emit"), methodIdOf("EchoAPI", "Echo")]);
  assert.deepEqual(r, ["call cancelled", "still fine"]);
});

test("events from several threads arrive in emit order", async () => {
  const r = await page.evaluate(async (emit) => {
    const got = [];
    const off = window.quillo.subscribe("ord", (d) => got.push(d.n));
    const counted = [];
    const off2 = window.quillo.subscribe("ord", () => {
      if (counted.length === 0) throw new Error("a failing handler must not stop the others");
    });
    const off3 = window.quillo.subscribe("ord", (d) => counted.push(d.n));
    await window.quillo.call(emit, ["ord", 8, 500]);
    const t0 = Date.now();
    while (got.length < 4000 && Date.now() - t0 < 10000) await new Promise((res) => setTimeout(res, 20));
    off(); off2(); off3();
    let inOrder = got.every((n, i) => n === i);
    return { n: got.length, inOrder, counted: counted.length };
  }, methodIdOf("EchoAPI", "Emit"));
  assert.deepEqual(r, { n: 4000, inOrder: true, counted: 4000 });
  assert.ok(logs.some((l) => l.startsWith("error:") && l.includes('event handler for "ord" failed')));
});

// An event of any name carries base64 texts; a byte stream's pieces come as bytes in
// binary frames, several pieces a frame.
test("a flood of stream events arrives whole", async () => {
  const bytes = 8 * 1024 * 1024;
  for (const name of ["flood", "term:e2e:output"]) {
    const r = await page.evaluate(async ([bytes, flood, name]) => {
      let total = 0, events = 0, bad = 0, at = 0, texts = 0;
      const off = window.quillo.subscribe(name, (piece) => {
        if (typeof piece === "string") {
          texts++;
          piece = Uint8Array.from(atob(piece), (c) => c.charCodeAt(0));
        }
        for (let i = 0; i < piece.length; i++, at++) {
          const want = at % 80 === 79 ? 10 : at % 97 === 0 ? 27 : 97 + (at % 26);
          if (piece[i] !== want) bad++;
        }
        total += piece.length;
        events++;
      });
      const sent = await window.quillo.call(flood, [name, bytes, 5120]);
      const t0 = Date.now();
      while (total < bytes && Date.now() - t0 < 30000) await new Promise((res) => setTimeout(res, 20));
      off();
      return { total, texts: texts === events, sent, bad, joined: events < sent };
    }, [bytes, methodIdOf("EchoAPI", "Flood"), name]);
    const stream = name !== "flood";
    assert.deepEqual(r, { total: bytes, texts: !stream, sent: Math.ceil(bytes / 5120), bad: 0, joined: stream }, name);
  }
});

function upgrade(query, origin) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1",
      port: serve.port,
      path: "/_quillo/ws" + query,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        ...(origin ? { Origin: origin } : {}),
      },
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

test("the socket wants the token and the host's own origin", async () => {
  const own = serve.origin;
  assert.equal(await upgrade(`?token=${serve.token}`, own), 101);
  assert.equal(await upgrade("", own), 403);
  assert.equal(await upgrade("?token=wrong", own), 403);
  assert.equal(await upgrade(`?token=${serve.token}`, "http://evil.example"), 403);
  assert.equal(await upgrade(`?token=${serve.token}`, undefined), 403);
  assert.equal((await fetch(serve.origin + "/_quillo/state")).status, 403);
  const res = await fetch(serve.origin + "/_quillo/state", { headers: { Authorization: "Bearer nope" } });
  assert.equal(res.status, 403);
});

test("title, window buttons, drag region, outside links and the clipboard", async () => {
  await echo("SetTitle", ["user@host"]);
  await page.click('button[data-win="minimise"]');
  await page.mouse.move(300, 15);
  await page.mouse.down();
  await page.mouse.up();
  const got = await page.evaluate(async () => {
    for (const u of ["https://example.org/x", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c"]) window.quillo.openUrl(u);
    window.quillo.clipboardSetText("copied");
    return window.quillo.clipboardGetText();
  });
  assert.equal(got, "copied");
  const state = await endpoint(serve, "/_quillo/state");
  assert.equal(state.title, "user@host");
  assert.deepEqual(state.opened, ["https://example.org/x", "mailto:a@b.c"]);
  assert.equal(state.clipboard, "copied");
  assert.deepEqual(state.commands, ["minimise", "drag"]);
});

test("files dropped on the SFTP panel become one sftp:drop event", async () => {
  await page.evaluate(() => {
    window.__drops = [];
    window.quillo.subscribe("sftp:drop", (d) => window.__drops.push(d));
    const mk = (attr, top) => {
      const outer = document.createElement("div");
      outer.setAttribute("data-file-drop-target", attr);
      Object.assign(outer.style, { position: "fixed", left: "0px", top: `${top}px`, width: "200px", height: "50px" });
      const inner = document.createElement("span");
      inner.textContent = "inner";
      outer.appendChild(inner);
      document.body.appendChild(outer);
    };
    mk("sftp", 100);
    mk("SFTP", 200);
    mk("sftp ", 300);
  });
  const drop = (x, y, files) => endpoint(serve, "/_quillo/drop", { x, y, files });
  await drop(5, 110, ["/tmp/a b.txt", "/tmp/ünï"]);
  await drop(5, 210, ["/tmp/x"]);
  await drop(5, 310, ["/tmp/y"]);
  await drop(600, 600, ["/tmp/z"]);
  await drop(5, 120, []);
  await page.waitForFunction(() => window.__drops.length >= 1, null, { timeout: 5000 });
  await new Promise((r) => setTimeout(r, 300));
  const drops = await page.evaluate(() => window.__drops);
  assert.deepEqual(drops, [{ files: ["/tmp/a b.txt", "/tmp/ünï"] }]);
});

test("closing the window runs the shutdown hook and the host exits 0", async () => {
  await endpoint(serve, "/_quillo/close", {});
  const { code } = await serve.exited;
  assert.equal(code, 0);
  assert.match(serve.stderr(), /msg="shutdown complete"/);
});
