// The result-grid figures; see run_grid.sh. A result of 1,000 rows x 20 columns: time from
// the run press to the grid drawn in a workbench tab (SQLite through quillo-serve), and
// scrolling it, beside the same grid component fed the rows directly in the same browser.
import fs from "node:fs";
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

// The same grid component on its own page, bundled by the page's own Vite.
async function buildDirectPage() {
  const require = createRequire(path.join(top, "frontend/package.json"));
  const vite = await import(require.resolve("vite"));
  const react = (await import(require.resolve("@vitejs/plugin-react"))).default;
  const out = path.join(work, "direct");
  await vite.build({ root: path.join(top, "bench/page/grid"), base: "./", logLevel: "warn", plugins: [react()], build: { outDir: out, emptyOutDir: true, modulePreload: false, assetsInlineLimit: 1 << 30 } });
  return out;
}

// In the page: the median time from `start` (a function that begins the work) to the grid's
// first row holding `firstCell`, then frames per second while scrolling the grid through.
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

const scrollFps = (page) =>
  page.evaluate(async () => {
    const el = document.querySelector(".tab-content:not([hidden]) .result-grid, #root .result-grid");
    el.scrollTop = 0;
    const end = el.scrollHeight - el.clientHeight;
    const frames = [];
    await new Promise((resolve) => {
      let last = performance.now();
      const step = (now) => {
        frames.push(now - last);
        last = now;
        el.scrollTop = Math.min(end, el.scrollTop + 120);
        if (el.scrollTop >= end) resolve();
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    frames.shift();
    const total = frames.reduce((a, b) => a + b, 0);
    return { fps: (frames.length * 1000) / total, frames: frames.length, worstMs: Math.max(...frames) };
  });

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

  const direct = await buildDirectPage();
  const other = await browser.context.newPage();
  await other.goto("file://" + path.join(direct, "index.html"));
  await other.waitForFunction(() => typeof window.feed === "function");
  const result = await must(page, "DatabaseAPI", "Query", [await page.locator(".workbench").first().getAttribute("data-db-session"), sql]);
  await other.evaluate((r) => (window.benchResult = r), result);
  const viaFeed = [];
  for (let i = 0; i < rounds; i++) {
    await other.evaluate(() => window.feed(null));
    viaFeed.push(await measure(other, "window.feed(window.benchResult)", "1"));
  }
  const feedScroll = await scrollFps(other);

  const f = (n) => n.toFixed(1);
  console.log(`grid: ${rows} rows x ${columns} columns, median of ${rounds} rounds, headless Chromium`);
  console.log(`  run press -> grid drawn (workbench, SQLite via quillo-serve): ${f(median(viaRun))} ms (min ${f(Math.min(...viaRun))}, max ${f(Math.max(...viaRun))})`);
  console.log(`  rows fed -> grid drawn (same component, no back end):         ${f(median(viaFeed))} ms (min ${f(Math.min(...viaFeed))}, max ${f(Math.max(...viaFeed))})`);
  console.log(`  scroll through, workbench grid: ${f(runScroll.fps)} fps over ${runScroll.frames} frames, worst frame ${f(runScroll.worstMs)} ms`);
  console.log(`  scroll through, fed grid:       ${f(feedScroll.fps)} fps over ${feedScroll.frames} frames, worst frame ${f(feedScroll.worstMs)} ms`);
} finally {
  await browser.close();
  serve.child.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
}
