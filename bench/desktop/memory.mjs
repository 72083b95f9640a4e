// The desktop window's memory across floods: one of quillo's windows opens a local tab,
// then floods QUILLO_FLOOD_MB (default 32) into it QUILLO_MEMORY_FLOODS (default 10) times,
// and the resident memory of its main process and its web process is read once the page
// is up, and a few seconds after the first and the last flood, when the window is idle
// again. Runs inside Xvfb; see run.sh (QUILLO_DESKTOP_MEMORY=1).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { floodBytes } from "../page/flood_bytes.mjs";

const top = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const build = process.env.QUILLO_BUILD_DIR;
const total = Number(process.env.QUILLO_FLOOD_MB ?? 32) * 1024 * 1024;
const floods = Number(process.env.QUILLO_MEMORY_FLOODS ?? 10);
// Long enough for the page's idle work (its last frames, the collector's next round) to end.
const settleMs = 5000;

const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-desktop-memory-"));
const file = path.join(work, "flood.txt");
fs.writeFileSync(file, floodBytes(total));
const script = path.join(work, "memory.js");
fs.writeFileSync(script, fs.readFileSync(path.join(top, "bench/desktop/page_tab.js"), "utf8") + `
;(async () => {
  const t = window.benchTab;
  try {
    const tab = await t.open();
    window.benchFlood = async (i) => {
      try {
        await t.cat(tab.id, ${JSON.stringify(file)}, i);
        await t.report({ flooded: i });
      } catch (err) {
        await t.report({ error: String(err) });
      }
    };
    await t.report({ ready: true });
  } catch (err) {
    await t.report({ error: String(err) });
  }
})();
`);

// Children of any of the process's threads (WebKit starts its helpers from its own).
const children = (pid) => {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((t) =>
      fs.readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
  } catch {
    return [];
  }
};
const name = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
const rssMb = (pid) => {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Math.round(Number(m[1]) / 1024) : 0;
  } catch {
    return 0;
  }
};
// The window's process and its web process (below the sandbox's bwrap processes).
const descendants = (pid, depth) => (depth === 0 ? [] : children(pid).flatMap((c) => [c, ...descendants(c, depth - 1)]));
const memory = (pid) => {
  const all = descendants(pid, 4);
  const web = all.find((p) => name(p).startsWith("WebKitWebProces"));
  return { main: rssMb(pid), web: web ? rssMb(web) : 0 };
};

const config = fs.mkdtempSync(path.join(work, "config-"));
const child = spawn(path.join(build, "tests/e2e/quillo-desktop-test"), [script], {
  env: { ...process.env, XDG_CONFIG_HOME: config, XDG_DATA_HOME: config, HISTFILE: "/dev/null" },
  stdio: ["pipe", "pipe", "ignore"],
  detached: true,
});
let out = "";
const waiters = [];
child.stdout.on("data", (d) => {
  out += d;
  let at;
  while ((at = out.indexOf("\n")) >= 0) {
    const line = out.slice(0, at);
    out = out.slice(at + 1);
    if (line.startsWith("report: bench ")) waiters.shift()?.(JSON.parse(line.slice("report: bench ".length)));
  }
});
const next = () => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("no report in 15 minutes")), 900000);
  waiters.push((r) => {
    clearTimeout(timer);
    if (r.error) reject(new Error(r.error));
    else resolve(r);
  });
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  await next();
  await sleep(settleMs);
  const start = memory(child.pid);
  const after = [];
  for (let i = 0; i < floods; i++) {
    const done = next();
    child.stdin.write(`js window.benchFlood(${i})\n`);
    await done;
    await sleep(settleMs);
    after.push(memory(child.pid));
  }
  const show = (m) => `main ${m.main} MB, web ${m.web} MB`;
  const grown = (m) => m.main + m.web - start.main - start.web;
  console.log(`desktop window memory, ${total / (1024 * 1024)} MB floods: at start ${show(start)}`);
  console.log(`  after 1 flood: ${show(after[0])} (+${grown(after[0])} MB)`);
  console.log(`  after ${floods} floods: ${show(after[floods - 1])} (+${grown(after[floods - 1])} MB)`);
  console.log(`  after each: ${after.map(grown).join(" ")} MB`);
} finally {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
  fs.rmSync(work, { recursive: true, force: true });
}
