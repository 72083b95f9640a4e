// The desktop flood figures; see run.sh. Runs inside Xvfb.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { floodBytes } from "../page/flood_bytes.mjs";
import { runFor } from "./run_for.mjs";

const top = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const build = process.env.QUILLO_BUILD_DIR;
const bare = process.env.QUILLO_BARE_WINDOW;
const totalBytes = Number(process.env.QUILLO_FLOOD_MB ?? 32) * 1024 * 1024;
const pairs = Number(process.env.QUILLO_FLOOD_PAIRS ?? 3);
const renderers = (process.env.QUILLO_RENDERERS ?? "dom,webgl").split(",");
// Floods in each window: the first cold, the rest warm.
const floods = 2;
// The page's terminal writes what arrives as it comes, with at most the back end's high
// mark undrawn (at least OutputFlow::kHighMark in src/termstream/flow.h, more as the page's
// pace allows); the bare one with that floor.
const chunk = 64 * 1024;
const highMark = 512 * 1024;

const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-desktop-bench-"));
const file = path.join(work, "flood.txt");
fs.writeFileSync(file, floodBytes(totalBytes));

async function quillo(env) {
  const script = path.join(work, "page_flood.js");
  const source = ["page_tab.js", "page_flood.js"].map((f) => fs.readFileSync(path.join(top, "bench/desktop", f), "utf8")).join("\n");
  fs.writeFileSync(script, source.replace("__PARAMS__", JSON.stringify({ file, floods })));
  const config = fs.mkdtempSync(path.join(work, "config-"));
  const r = await runFor("report: bench ", path.join(build, "tests/e2e/quillo-desktop-test"), [script],
    { ...env, XDG_CONFIG_HOME: config, XDG_DATA_HOME: config, HISTFILE: "/dev/null" });
  if (r.error) throw new Error(`quillo's page: ${r.error}`);
  return r;
}

// The bare window's page: xterm.js and its addons from the page's own packages, and the
// page's terminal font faces, so both draw the same glyphs.
const page = path.join(work, "bare.html");
const modules = path.join(top, "frontend/node_modules/@xterm");
const fonts = ["latin-400.css", "latin-700.css"].map((f) => path.join(top, "frontend/node_modules/@fontsource/jetbrains-mono", f));
const scripts = ["xterm/lib/xterm.js", "addon-unicode11/lib/addon-unicode11.js", "addon-webgl/lib/addon-webgl.js"]
  .map((s) => path.join(modules, s))
  .concat([path.join(top, "bench/page/direct_flood.js")]);
fs.writeFileSync(page, [
  `<!doctype html><html><head><link rel="stylesheet" href="file://${modules}/xterm/css/xterm.css">`,
  ...fonts.map((f) => `<link rel="stylesheet" href="file://${f}">`),
  `</head>`,
  `<body style="margin:0;background:rgb(18,18,23)">`,
  ...scripts.map((s) => `<script src="file://${s}"></script>`),
  `<script>window.floodBytes = ${floodBytes.toString()};</script>`,
  `<script src="file://${path.join(top, "bench/desktop/bare_runner.js")}"></script></body></html>`,
].join("\n"));

async function bareWindow(renderer, { box, cols, rows }, env) {
  const params = { total: totalBytes, floods, chunk, queued: highMark, renderer, box, cols, rows };
  const r = await runFor("report: ", bare, [`file://${page}#${encodeURIComponent(JSON.stringify(params))}`], env);
  if (r.error) throw new Error(`bare window (${renderer}): ${r.error}`);
  return r;
}

const mb = totalBytes / (1024 * 1024);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pace = (runs) => `median ${(mb / median(runs)).toFixed(1)} MB/s (${runs.map((s) => (mb / s).toFixed(1)).join(" ")})`;
const spread = (rs) => `median ${median(rs).toFixed(2)} (${rs.map((r) => r.toFixed(2)).join(" ")})`;
// WebKit's renderer, the same for both windows: the one quillo's window picks by itself
// (without a GPU render node it turns WebKit's DMA-BUF renderer off, which a bare window
// does not), then the DMA-BUF renderer forced on in both.
const renderNode = (() => {
  try {
    return fs.readdirSync("/dev/dri").some((f) => f.startsWith("renderD"));
  } catch {
    return false;
  }
})();
const settings = [
  { label: "WebKit's renderer as quillo's window picks it", quillo: {}, bare: renderNode ? {} : { WEBKIT_DISABLE_DMABUF_RENDERER: "1" } },
  { label: "WebKit's DMA-BUF renderer forced on", quillo: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" }, bare: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" } },
];
try {
  for (const setting of settings) {
    // One quillo window, then one bare window for each xterm.js renderer, in pairs: the
    // machine's pace drifts between runs, and each pair's ratio is taken at one pace.
    const page = { cold: [], warm: [] };
    let cells = "";
    const direct = Object.fromEntries(renderers.map((r) => [r, { cold: [], warm: [], drawing: "" }]));
    for (let i = 0; i < pairs; i++) {
      const q = await quillo(setting.quillo);
      cells = `${q.cols} x ${q.rows} cells`;
      page.cold.push(q.seconds[0]);
      page.warm.push(...q.seconds.slice(1));
      for (const r of renderers) {
        const b = await bareWindow(r, q, setting.bare);
        if (!b.font) console.log("bare window: no font");
        direct[r].cold.push(b.seconds[0]);
        direct[r].warm.push(...b.seconds.slice(1));
        direct[r].drawing = b.drawing;
      }
    }
    console.log(`desktop window under Xvfb, ${setting.label}, ${mb} MB floods into ${cells}, ${pairs} windows each, the first flood of each cold:`);
    console.log(`  quillo's page: cold ${pace(page.cold)}, warm ${pace(page.warm)}`);
    for (const r of renderers) {
      const d = direct[r];
      console.log(`  bare xterm.js, ${d.drawing} renderer: cold ${pace(d.cold)}, warm ${pace(d.warm)}`);
      const ratio = (kind) => spread(page[kind].map((s, i) => d[kind][i] / s));
      console.log(`  ratio of quillo's page to it: cold ${ratio("cold")}, warm ${ratio("warm")}`);
    }
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
