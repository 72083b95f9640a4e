// The result-grid figures; see run_grid.sh. A result of 1,000 rows x 20 columns: time from
// the run press to the grid drawn in a workbench tab (SQLite through quillo-serve), and
// scrolling it, beside the same grid component fed the rows directly in the same browser.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { startServe, launchChromium, openPage, top, must } from "../../tests/e2e/harness.mjs";

const rows = 1000;
const columns = 20;
const rounds = Number(process.env.QUILLO_GRID_ROUNDS ?? 10);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-grid-"));
process.env.XDG_CONFIG_HOME = work;
process.env.XDG_DATA_HOME = path.join(work, "data");

// Twenty columns of numbers and texts from a recursive CTE: no table needed.
const cols = Array.from({ length: columns }, (_, j) => (j % 2 ? `'text ' || (i * ${j + 1}) AS c${j + 1}` : `i * ${j + 1} AS c${j + 1}`));
const sql = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows}) SELECT ${cols.join(", ")} FROM n`;

// The same grid component on its own page, bundled by the page's own Vite; React comes from
// the page's packages.
async function buildDirectPage() {
  const require = createRequire(path.join(top, "frontend/package.json"));
  const vite = await import(require.resolve("vite"));
  const react = (await import(require.resolve("@vitejs/plugin-react"))).default;
  const out = path.join(work, "direct");
  await vite.build({ root: path.join(top, "bench/page/grid"), base: "./", logLevel: "warn", plugins: [react()], resolve: { alias: [{ find: /^(react|react-dom)(\/.*)?$/, replacement: path.join(top, "frontend/node_modules/$1$2") }] }, build: { outDir: out, emptyOutDir: true, modulePreload: false, assetsInlineLimit: 1 << 30 } });
  return out;
}

// Serves a folder on loopback: module scripts do not load from file addresses.
function serveFolder(dir) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = http.createServer((req, res) => {
    const file = path.join(dir, path.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, ""));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// In the page: the time from running `startCode` to a new grid painted with `firstCell` in its
// first row (checked once a frame).
const measure = async (page, startCode, firstCell) =>
  page.evaluate(
    async ([startCode, firstCell]) => {
      const grid = () => document.querySelector(".tab-content:not([hidden]) .result-grid, #root .result-grid");
      // A new grid element: the one shown before the start does not count.
      const before = grid();
      const drawn = () => grid() !== before && grid()?.querySelector('.grid-row[data-row="0"] > :first-child')?.textContent === firstCell;
      const t0 = performance.now();
      new Function(startCode)();
      await new Promise((resolve) => {
        const tick = () => (drawn() ? resolve() : requestAnimationFrame(tick));
        tick();
      });
      // Drawn means painted: wait for the frame after the one that holds it.
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    },
    [startCode, firstCell],
  );

// Frames per second while the grid scrolls through, 120 pixels a frame.
const scrollFps = (page) =>
  page.evaluate(async () => {
    const el = document.querySelector(".tab-content:not([hidden]) .result-grid, #root .result-grid");
    el.scrollTop = 0;
    const end = el.scrollHeight - el.clientHeight;
    const frames = [];
    await new Promise((resolve) => {
      let last = performance.now();
      let y = 0;
      // The position is kept here: reading scrollTop back would force a layout every frame.
      const step = (now) => {
        frames.push(now - last);
        last = now;
        y = Math.min(end, y + 120);
        el.scrollTop = y;
        if (y >= end) resolve();
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    frames.shift();
    const total = frames.reduce((a, b) => a + b, 0);
    return { fps: (frames.length * 1000) / total, frames: frames.length, worstMs: Math.max(...frames) };
  });

// The browser's own frame rate with nothing to do, for scale on a loaded machine.
const idleFps = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        let n = 0;
        const t0 = performance.now();
        const step = (now) => (++n < 60 ? requestAnimationFrame(step) : resolve((n * 1000) / (now - t0)));
        requestAnimationFrame(step);
      }),
  );

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const serve = await startServe();
const browser = await launchChromium();
try {
  const { page } = await openPage(browser.context, serve);
  await must(page, "SettingsAPI", "Update", [{ language: "en" }]);
  await must(page, "DatabaseAPI", "Save", [{ name: "bench", kind: "sqlite", database: path.join(work, "bench.db") }, ""]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await page.locator('button[aria-label="Database"]').click();
  await page.locator("#db-header-slot select").selectOption({ label: "bench (sqlite)" });
  await page.locator(".tab-content:not([hidden]) .workbench-side").waitFor();
  await page.locator(".tab-content:not([hidden]) .sql-text .cm-content").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.insertText(sql);
  // Each run replaces the grid by a new one (the result is cleared while it runs).
  const runButton = `[...document.querySelectorAll(".tab-content:not([hidden]) .sql-bar button")].find((b) => b.textContent === "Run").click()`;
  const viaRun = [];
  for (let i = 0; i < rounds; i++) viaRun.push(await measure(page, runButton, "1"));
  const runScroll = await scrollFps(page);
  const idle = await idleFps(page);
  // The call alone, from the same page: what the run spends outside the grid.
  const sessionId = await page.locator(".workbench").first().getAttribute("data-db-session");
  const viaCall = [];
  for (let i = 0; i < rounds; i++) {
    viaCall.push(
      await page.evaluate(async ([id, q]) => {
        const t0 = performance.now();
        await window.quillo.call(window.quillo.methodId("DatabaseAPI", "Query"), [id, q]);
        return performance.now() - t0;
      }, [sessionId, sql]),
    );
  }

  const direct = await serveFolder(await buildDirectPage());
  const other = await browser.context.newPage();
  await other.goto(`http://127.0.0.1:${direct.address().port}/index.html`);
  await other.waitForFunction(() => typeof window.feed === "function");
  const result = await must(page, "DatabaseAPI", "Query", [sessionId, sql]);
  await other.evaluate((r) => (window.benchResult = r), result);
  const viaFeed = [];
  for (let i = 0; i < rounds; i++) {
    await other.evaluate(() => window.feed(null));
    viaFeed.push(await measure(other, "window.feed(window.benchResult)", "1"));
  }
  const feedScroll = await scrollFps(other);
  direct.close();

  const f = (n) => n.toFixed(1);
  console.log(`grid: ${rows} rows x ${columns} columns, median of ${rounds} rounds, headless Chromium`);
  console.log(`  run press -> grid drawn (workbench, SQLite via quillo-serve): ${f(median(viaRun))} ms (min ${f(Math.min(...viaRun))}, max ${f(Math.max(...viaRun))})`);
  console.log(`  the Query call alone (no drawing):                            ${f(median(viaCall))} ms`);
  console.log(`  rows fed -> grid drawn (same component, no back end):         ${f(median(viaFeed))} ms (min ${f(Math.min(...viaFeed))}, max ${f(Math.max(...viaFeed))})`);
  console.log(`  idle frame rate of the same page:  ${f(idle)} fps`);
  console.log(`  scroll through, workbench grid: ${f(runScroll.fps)} fps over ${runScroll.frames} frames, worst frame ${f(runScroll.worstMs)} ms`);
  console.log(`  scroll through, fed grid:       ${f(feedScroll.fps)} fps over ${feedScroll.frames} frames, worst frame ${f(feedScroll.worstMs)} ms`);
} finally {
  await browser.close();
  serve.child.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
}
