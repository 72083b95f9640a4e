// The page's cost in the desktop window found by construction (see page_steps.js): in each
// of QUILLO_FLOOD_PAIRS (default 3) fresh windows, the same flood of QUILLO_FLOOD_MB
// (default 32) drawn step by step, cold then warm, each step's pace printed beside bare
// xterm.js over the live page. Runs inside Xvfb; see run.sh.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { floodBytes } from "../page/flood_bytes.mjs";
import { runFor } from "./run_for.mjs";

const top = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const build = process.env.QUILLO_BUILD_DIR;
const total = Number(process.env.QUILLO_FLOOD_MB ?? 32) * 1024 * 1024;
const windows = Number(process.env.QUILLO_FLOOD_PAIRS ?? 3);
// As desktop_bench.mjs: writes of 64 KiB, at most the back end's high mark undrawn.
const params = { total, floods: 2, chunk: 64 * 1024, queued: 512 * 1024 };

const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-desktop-steps-"));
params.file = path.join(work, "flood.txt");
fs.writeFileSync(params.file, floodBytes(total));
const modules = path.join(top, "frontend/node_modules/@xterm");
const parts = ["xterm/lib/xterm.js", "addon-unicode11/lib/addon-unicode11.js"].map((s) => path.join(modules, s))
  .concat([path.join(top, "bench/page/direct_flood.js")]).map((f) => fs.readFileSync(f, "utf8"));
parts.push(`window.floodBytes = ${floodBytes.toString()};`);
// xterm.js's stylesheet, which the bare terminal needs once the page's own is gone.
const css = fs.readFileSync(path.join(modules, "xterm/css/xterm.css"), "utf8");
parts.push(`window.__xtermCss = ${JSON.stringify(css)};`);
for (const f of ["page_tab.js", "page_steps.js"]) {
  parts.push(fs.readFileSync(path.join(top, "bench/desktop", f), "utf8").replace("__PARAMS__", JSON.stringify(params)));
}
const script = path.join(work, "steps.js");
fs.writeFileSync(script, parts.join("\n;\n"));

const mb = total / (1024 * 1024);
const order = ["bare-in-window", "over-page", "page-bytes-64k", "page-bytes-5k", "page-events", "page-backend"];
const all = Object.fromEntries(order.map((s) => [s, { cold: [], warm: [] }]));
try {
  for (let i = 0; i < windows; i++) {
    const config = fs.mkdtempSync(path.join(work, "config-"));
    const r = await runFor("report: bench ", path.join(build, "tests/e2e/quillo-desktop-test"), [script],
      { XDG_CONFIG_HOME: config, XDG_DATA_HOME: config, HISTFILE: "/dev/null" });
    if (r.error) throw new Error(`${r.error} (${JSON.stringify(r.steps)})`);
    const line = order.map((s) => `${s} ${r.steps[s].map((t) => (mb / t).toFixed(1)).join("/")}`).join(", ");
    const trip = r.ackTrip.map((ms) => ms.toFixed(0)).join("/");
    console.log(`window ${i + 1} (${r.cols} x ${r.rows} cells), MB/s cold/warm: ${line}; acknowledgement round trip ${trip} ms (median/p90)`);
    for (const s of order) {
      all[s].cold.push(r.steps[s][0]);
      all[s].warm.push(...r.steps[s].slice(1));
    }
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`construction, ${mb} MB floods, median MB/s and ratio to bare xterm.js in the same window:`);
  for (const s of order) {
    const pace = (k) => (mb / median(all[s][k])).toFixed(1);
    const ratio = (k) => median(all[s][k].map((t, i) => all["bare-in-window"][k][i] / t)).toFixed(2);
    console.log(`  ${s}: cold ${pace("cold")} (${ratio("cold")}), warm ${pace("warm")} (${ratio("warm")})`);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
