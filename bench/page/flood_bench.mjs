// The terminal flood figures; see run.sh.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { startServe, top, must } from "../../tests/e2e/harness.mjs";
import { connectFromPicker, isolatedConfig, servicesMissing, sshEnv } from "../../tests/e2e/terminal_page.mjs";
import { bareChromium } from "./bare_page.mjs";
import { floodBytes } from "./flood_bytes.mjs";

const totalBytes = Number(process.env.QUILLO_FLOOD_BYTES ?? 50 * 1024 * 1024);
// Event batch sizes of quillo-serve to compare (the flood only); the first one also gets
// the other figures.
const batchSizes = (process.env.QUILLO_BATCH_SIZES ?? "65536,16384,262144,1048576").split(",").map(Number);
// The long flood for the memory figure: the flood file this many times over.
const bigRepeats = Number(process.env.QUILLO_BIG_FLOOD_REPEATS ?? 20);
const ctrlcRuns = Number(process.env.QUILLO_CTRLC_RUNS ?? 7);
// Floods through the page, each followed by xterm.js writing the same bytes directly.
const floodPairs = Number(process.env.QUILLO_FLOOD_PAIRS ?? 5);
// Floods of the file one after another with idle gaps, for the memory figure after them.
const memoryFloods = Number(process.env.QUILLO_MEMORY_FLOODS ?? 30);
const ssh = sshEnv();
if (servicesMissing()) {
  console.log(`flood: skipped, not bound in this build: ${servicesMissing()}`);
  process.exit(0);
}
if (!ssh) {
  console.log("flood: skipped, QUILLO_TEST_SSH_* not set");
  process.exit(0);
}

// Resident memory of a process, in MB, sampled every 100 ms while a run lasts.
function rssMb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) / 1024 : NaN;
}
function sampleRss(pid) {
  const samples = [rssMb(pid)];
  const timer = setInterval(() => samples.push(rssMb(pid)), 100);
  return { stop: () => (clearInterval(timer), { start: samples[0], peak: Math.max(...samples), end: rssMb(pid) }) };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-flood-"));
fs.chmodSync(dir, 0o755);
const file = path.join(dir, "flood.txt");
fs.writeFileSync(file, floodBytes(totalBytes), { mode: 0o644 });
const work = isolatedConfig();

// Waits (bounded) until a visible row of the terminal satisfies `test`.
async function waitBareRow(bare, test, timeout) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const rows = await bare.evaluate(() => [...document.querySelectorAll(".term-host.visible .xterm-rows > div")].map((r) => r.textContent.replace(/\s+$/, "")));
    if (rows.some(test)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("no such row");
}

const ctrlKey = (bare, key, keyCode) => bare.press(key, `Key${key.toUpperCase()}`, keyCode, { ctrl: true });

async function run(batchBytes, full) {
const serve = await startServe(["--event-batch-bytes", String(batchBytes)]);
let chromium;
try {
  chromium = await bareChromium(serve.address, async (page) => {
    await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
    await must(page, "SettingsAPI", "Update", [{ language: "en" }]);
    const c = await must(page, "ConnectionsAPI", "Save", [
      { id: "", name: "flood", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password" },
      { password: ssh.password },
    ]);
    await page.reload();
    await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
    await connectFromPicker(page, c.id);
    return page.locator(".term-host.visible").getAttribute("data-session-id");
  });
  const { bare, result: sessionId } = chromium;

  // Watches the session's output for the echo of each typed "Q" and for the end marker of
  // the flood under way (window.__flood, set anew for each).
  await bare.evaluate((id, total) => {
    const w = window;
    w.quillo.subscribe(`term:${id}:output`, (piece) => {
      const f = w.__flood;
      if (!f) return;
      f.bytes += piece.length;
      // More than the typed line's echo: the flood's output has begun.
      if (f.began === null && f.bytes > 4096) f.began = performance.now();
      if (f.arrived === null && f.bytes >= total) f.arrived = performance.now();
      if (f.pendingQ !== null && piece.includes(81 /* Q */)) {
        f.echoes.push(performance.now() - f.pendingQ);
        f.pendingQ = null;
      }
    });
    window.addEventListener("keydown", (e) => {
      if (e.key === "Q" && w.__flood) w.__flood.pendingQ = performance.now();
    }, true);
  }, sessionId, totalBytes);

  // One flood of the file through the page, with keystrokes while it runs.
  const pageFlood = async () => {
    const start = await bare.evaluate(() => {
      const w = window;
      w.__flood = { bytes: 0, echoes: [], pendingQ: null, done: null, arrived: null, began: null };
      // The flood counts as rendered once the marker row is on screen.
      const watch = () => {
        const rows = document.querySelector(".term-host.visible .xterm-rows");
        if (rows && rows.textContent.includes("FLOOD-42-DONE")) w.__flood.done = performance.now();
        else requestAnimationFrame(watch);
      };
      watch();
      return performance.now();
    });
    await bare.typeLine(`stty -opost; cat ${file}; stty opost; echo FLOOD-$((6*7))-DONE`);
    // Keystrokes while the flood runs, one at a time, each waiting (bounded) for its echo. The
    // first waits until the flood is under way: one typed before the shell has handed the
    // terminal to cat reaches the shell's line editor, which echoes it only after cat.
    for (let i = 0; i < 400; i++) {
      const state = await bare.evaluate(() => ({ done: window.__flood.done, pending: window.__flood.pendingQ, bytes: window.__flood.bytes }));
      if (state.done !== null) break;
      if (state.pending === null && state.bytes > 1 << 20) await bare.press("Q", "KeyQ", 81, { text: "Q" });
      await new Promise((r) => setTimeout(r, 250));
    }
    for (let i = 0; i < 1500; i++) {
      if (await bare.evaluate(() => window.__flood.done !== null)) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const flood = await bare.evaluate(() => ({ ...window.__flood }));
    if (flood.done === null) throw new Error("the flood's end marker never showed");
    await ctrlKey(bare, "u", 85);
    // A clear screen, so the next flood's watch does not find this one's marker.
    await ctrlKey(bare, "l", 76);
    await waitBareRow(bare, (r) => /[$#] ?$/.test(r), 15000);
    const end = Date.now() + 15000;
    while (await bare.evaluate(() => document.querySelector(".term-host.visible .xterm-rows").textContent.includes("FLOOD-42-DONE"))) {
      if (Date.now() > end) throw new Error("the screen was not cleared after a flood");
      await new Promise((r) => setTimeout(r, 100));
    }
    return {
      seconds: (flood.done - start) / 1000,
      // The emulator's pace through the page: from the first of the flood's output there to
      // its end marker on screen (the command's start on the remote side left out).
      drawing: (flood.done - flood.began) / 1000,
      arrived: flood.arrived === null ? null : (flood.arrived - start) / 1000,
      bytes: flood.bytes,
      echoes: flood.echoes,
    };
  };

  const mb = totalBytes / (1024 * 1024);
  const rss = sampleRss(serve.child.pid);
  const first = await pageFlood();
  const floodRss = rss.stop();
  console.log(`batch ${batchBytes} B: ${mb.toFixed(0)} MB through the page in ${first.seconds.toFixed(2)} s = ${(mb / first.seconds).toFixed(1)} MB/s; quillo-serve ${floodRss.start.toFixed(0)} -> peak ${floodRss.peak.toFixed(0)} MB`);
  if (!full) return;

  // The same bytes written straight into xterm.js on the same page, set up as the page's
  // own terminal is (size, font, scrollback, wide-character widths), in writes of the size
  // of one event batch, with a few megabytes queued: the emulator's own pace, with nothing
  // in front of it. Each is run a second time with at most the back end's high mark queued,
  // as the page's terminal has it: the two show what that bound costs the emulator, apart
  // from anything on the way to the page.
  // The page's terminal size as the shell sees it: xterm.js does not fit itself to a box.
  await bare.typeLine("echo SIZE-$(stty size | tr ' ' x)-END");
  let size = null;
  await waitBareRow(bare, (r) => (size = /^SIZE-(\d+)x(\d+)-END/.exec(r)) !== null, 15000);
  const [rows, cols] = [Number(size[1]), Number(size[2])];
  const require = createRequire(path.join(top, "frontend/package.json"));
  await bare.addScript(require.resolve("@xterm/xterm/lib/xterm.js"));
  await bare.addScript(require.resolve("@xterm/addon-unicode11/lib/addon-unicode11.js"));
  const highMark = 512 * 1024;  // the floor of the high mark: OutputFlow::kHighMark in src/termstream/flow.h
  await bare.addScript(require.resolve("@xterm/addon-webgl/lib/addon-webgl.js"));
  await bare.addScript(path.join(top, "bench/page/direct_flood.js"));
  // Each kind of run has a terminal of its own, so the first of each is cold as the page's is.
  const directFlood = (queued, renderer, name) => bare.evaluate(
    (total, builder, chunk, queued, renderer, name, cols, rows) => {
      window.__floodBytes ??= new Function(`return (${builder})`)()(total);
      const r = document.querySelector(".term-host.visible .term-element").getBoundingClientRect();
      const box = { left: r.left, top: r.top, width: r.width, height: r.height };
      return window.directFlood({ bytes: window.__floodBytes, chunk, queued, renderer, box, cols, rows, name });
    },
    totalBytes, floodBytes.toString(), batchBytes, queued, renderer, name, cols, rows,
  );
  // xterm.js drops input beyond 50 MB in its queue: the unbounded runs keep 4 MB in it.
  const freeFlood = () => directFlood(4 << 20, "dom", "free");
  const boundFlood = () => directFlood(highMark, "dom", "bound");
  // The same with xterm.js's WebGL renderer (software GL in headless Chromium).
  const webglFlood = () => directFlood(highMark, "webgl", "webgl");
  // Each page flood with its direct runs right after it: the machine's pace drifts between
  // runs, and each pair's ratio is taken at one pace.
  const floods = [first];
  const directs = [await freeFlood()];
  const bounded = [await boundFlood()];
  const webgl = [await webglFlood()];
  for (let i = 1; i < floodPairs; i++) {
    floods.push(await pageFlood());
    directs.push(await freeFlood());
    bounded.push(await boundFlood());
    webgl.push(await webglFlood());
  }
  const webglDrawing = await bare.evaluate(() => window.__direct.webgl.drawing);
  await bare.evaluate(() => {
    for (const d of Object.values(window.__direct)) {
      d.term.dispose();
      d.el.remove();
    }
  });

  // Ctrl+C during a flood: from the key to the prompt's answer on screen, both timed in the
  // page (the key's event, and the first frame that shows the answer), so neither the
  // DevTools round trips through the busy page nor the polling here count.
  const ctrlc = [];
  for (let i = 0; i < ctrlcRuns; i++) {
    await bare.typeLine(`cat ${Array(bigRepeats).fill(file).join(" ")}`);
    await new Promise((r) => setTimeout(r, 1500));
    await bare.evaluate((marker) => {
      const w = window;
      w.__ctrlc = { pressed: null, shown: null };
      const onKey = (e) => {
        if (!e.ctrlKey || e.key !== "c") return;
        w.__ctrlc.pressed = performance.now();
        window.removeEventListener("keydown", onKey, true);
      };
      window.addEventListener("keydown", onKey, true);
      const watch = () => {
        const rows = document.querySelector(".term-host.visible .xterm-rows");
        if (w.__ctrlc.pressed !== null && rows && rows.textContent.includes(marker)) w.__ctrlc.shown = performance.now();
        else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    }, `BACK-42-${i}`);
    await ctrlKey(bare, "c", 67);
    await bare.typeLine(`echo BACK-$((6*7))-${i}`);
    const end = Date.now() + 120000;
    while (await bare.evaluate(() => window.__ctrlc.shown === null)) {
      if (Date.now() > end) throw new Error("the answer to Ctrl+C never reached the screen");
      await new Promise((r) => setTimeout(r, 100));
    }
    ctrlc.push(Math.round(await bare.evaluate(() => window.__ctrlc.shown - window.__ctrlc.pressed)));
    await ctrlKey(bare, "l", 76);
  }

  // Memory through a long flood (the file bigRepeats times), and after it.
  const big = sampleRss(serve.child.pid);
  await bare.typeLine(`stty -opost; cat ${Array(bigRepeats).fill(file).join(" ")}; stty opost; echo BIG-$((6*7))-DONE`);
  await waitBareRow(bare, (r) => r.includes("BIG-42-DONE"), 900000);
  await new Promise((r) => setTimeout(r, 1000));
  const bigRss = big.stop();

  // Memory through floods one after another, each followed by an idle second.
  const repeated = sampleRss(serve.child.pid);
  const afterEach = [];
  for (let i = 0; i < memoryFloods; i++) {
    await bare.typeLine(`stty -opost; cat ${file}; stty opost; echo REPEAT-$((6*7))-${i}`);
    await waitBareRow(bare, (r) => r.includes(`REPEAT-42-${i}`), 300000);
    await ctrlKey(bare, "l", 76);
    await new Promise((r) => setTimeout(r, 1000));
    afterEach.push(rssMb(serve.child.pid));
  }
  const floodsRss = repeated.stop();

  const echoes = floods.flatMap((f) => f.echoes).sort((a, b) => a - b);
  const pct = (p) => (echoes.length ? echoes[Math.min(echoes.length - 1, Math.floor(p * echoes.length))].toFixed(1) : "n/a");
  const pace = (runs) => `median ${(mb / median(runs)).toFixed(1)} MB/s (${runs.map((sec) => (mb / sec).toFixed(1)).join(" ")})`;
  const spread = (rs) => `median ${median(rs).toFixed(2)} (${rs.map((r) => r.toFixed(2)).join(" ")})`;
  const ratios = floods.map((f, i) => directs[i] / f.drawing);
  const boundRatios = floods.map((f, i) => bounded[i] / f.drawing);
  console.log(`flood: ${mb.toFixed(0)} MB through the page, from the command typed to its end on screen: ${pace(floods.map((f) => f.seconds))} over ${floods.length} floods, ${first.bytes} bytes of output events in the first`);
  console.log(`drawing: from the flood's first output in the page to its end on screen: ${pace(floods.map((f) => f.drawing))}`);
  const arrivals = floods.filter((f) => f.arrived !== null).map((f) => f.arrived);
  if (arrivals.length) console.log(`arrival: the last byte reached the page after a median ${median(arrivals).toFixed(2)} s = ${(mb / median(arrivals)).toFixed(1)} MB/s`);
  console.log(`direct: xterm.js writing the same bytes into ${cols} x ${rows} cells, ${pace(directs)} over ${directs.length} runs`);
  console.log(`ratio of drawing to direct: ${spread(ratios)} over ${ratios.length} pairs`);
  console.log(`direct with at most ${highMark / 1024} KiB queued: ${pace(bounded)}; ratio of drawing to it: ${spread(boundRatios)}, cold ${boundRatios[0].toFixed(2)}, warm ${boundRatios.length > 1 ? spread(boundRatios.slice(1)) : "n/a"}`);
  console.log(`direct, ${webglDrawing} renderer, at most ${highMark / 1024} KiB queued: ${pace(webgl)}; ratio of drawing to it: ${spread(floods.map((f, i) => webgl[i] / f.drawing))}`);
  console.log(`echo during the flood: ${echoes.length} keystrokes, median ${pct(0.5)} ms, p90 ${pct(0.9)} ms, max ${echoes.length ? echoes.at(-1).toFixed(1) : "n/a"} ms`);
  console.log(`ctrl+c to prompt during a flood: median ${median(ctrlc)} ms over ${ctrlc.length} runs (${ctrlc.join(" ")})`);
  for (const mbps of ["", "11"]) {
    const out = execFileSync("python3", [path.join(top, "bench/page/openssh_ctrlc.py"), file, String(bigRepeats), String(ctrlcRuns)], {
      env: { ...process.env, QUILLO_READ_MBPS: mbps },
    });
    process.stdout.write(out);
  }
  console.log(`memory of quillo-serve, ${(bigRepeats * mb).toFixed(0)} MB flood: start ${bigRss.start.toFixed(0)} MB, peak ${bigRss.peak.toFixed(0)} MB, after ${bigRss.end.toFixed(0)} MB`);
  if (afterEach.length) {
    console.log(`memory of quillo-serve, ${memoryFloods} floods of ${mb.toFixed(0)} MB with idle gaps: start ${floodsRss.start.toFixed(0)} MB, peak ${floodsRss.peak.toFixed(0)} MB, after the first ${afterEach[0].toFixed(0)} MB, after the last ${afterEach.at(-1).toFixed(0)} MB`);
  }
} finally {
  await chromium?.close();
  serve.child.kill("SIGTERM");
}
}

try {
  await run(batchSizes[0], true);
  for (const size of batchSizes.slice(1)) await run(size, false);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
