// The assistant stream figures; see run.sh. Each round sends one question whose answer is
// 100,000 characters of markdown with code blocks, streamed in small pieces at a model's
// pace, while a key is typed into the panel's input every 25 ms.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchChromium, must, openPage, startServe } from "../../tests/e2e/harness.mjs";
import { startLlmServer, textReply } from "../../tests/e2e/llm_script.mjs";

const size = 100_000;
const rounds = Number(process.env.QUILLO_AI_ROUNDS ?? 3);
const mark = "END-OF-ANSWER-MARK";
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-ai-bench-"));
process.env.XDG_CONFIG_HOME = work;
process.env.XDG_DATA_HOME = path.join(work, "data");

function answer() {
  const parts = [];
  let n = 0;
  for (let i = 1; n < size; i++) {
    const section =
      `## Step ${i}\n\nCheck the service with **care**: the \`unit-${i}\` logs show what failed, and [the notes](https://notes.example/${i}) say why.\n\n` +
      `- look at the disk\n- look at the memory\n- restart only when needed\n\n` +
      "```bash\n" +
      Array.from({ length: 8 }, (_, k) => `journalctl -u unit-${i} --since "-${k + 1}h" | grep -i error | tail -n 20`).join("\n") +
      "\n```\n\n";
    parts.push(section);
    n += section.length;
  }
  return parts.join("").slice(0, size - mark.length - 1) + "\n" + mark;
}

const text = answer();
// About 40 characters an event, written in pieces of 2 KiB every 60 ms: some 13,000
// characters a second, several times a fast model's pace.
const reply = { ...textReply(text, { piece: 40 }), split_every: 2048, pause_ms: 60 };
const llm = await startLlmServer({ rules: [{ last_contains: "bench", reply }] });
const serve = await startServe();
const browser = await launchChromium();

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : NaN;
};

try {
  const { page } = await openPage(browser.context, serve);
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  await must(page, "SettingsAPI", "AddProvider", [{ name: "scripted", baseUrl: llm.baseUrl, model: "m1" }, "k"]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await page.getByRole("button", { name: "Local terminal" }).click();
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 15000 });
  await page.locator('.session-header button[aria-label="AI assistant"]').click();
  const input = page.locator('[data-ai="input"]');
  await input.waitFor();

  const results = [];
  for (let round = 0; round < rounds; round++) {
    await page.locator('[data-ai="new"]').click();
    // In the page: the stream's own end (its done event) and the first frame drawn after the
    // answer's last characters are on screen; keystroke latency from the key's event time to
    // the frame after the input took it.
    await page.evaluate((mark) => {
      const q = window.quillo;
      const r = (window.__bench = { lat: [], done: NaN, drawn: NaN, t0: performance.now() });
      const box = document.querySelector('[data-ai="input"]');
      box.addEventListener("keydown", (e) => {
        const at = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => r.lat.push(performance.now() - at), 0));
      });
      const off = q.stores.assistant.subscribe((s) => {
        const st = s.streams[0];
        if (st && !r.streamId) {
          r.streamId = st.streamId;
          q.subscribe(`ai:${st.streamId}:done`, () => (r.done = performance.now() - r.t0));
        }
      });
      const tick = () => {
        const last = [...document.querySelectorAll('[data-ai="panel"] [data-ai-msg="assistant"]')].pop();
        if (last && last.textContent.includes(mark)) {
          requestAnimationFrame(() => (r.drawn = performance.now() - r.t0));
          off();
          return;
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, mark);
    await input.fill("bench round");
    await input.press("Enter");
    const typed = Date.now();
    for (let k = 0; k % 10 !== 0 || !(await page.evaluate(() => window.__bench.drawn >= 0)); k++) {
      await page.keyboard.press(k % 2 ? "a" : "b");
      await new Promise((r) => setTimeout(r, 25));
      if (Date.now() - typed > 120_000) throw new Error("the answer was not drawn within two minutes");
    }
    const r = await page.evaluate(() => window.__bench);
    results.push(r);
    console.log(
      `round ${round + 1}: stream ended ${r.done.toFixed(0)} ms, last character drawn ${r.drawn.toFixed(0)} ms (lag ${(r.drawn - r.done).toFixed(0)} ms); ` +
        `keys ${r.lat.length}, latency p50 ${pct(r.lat, 50).toFixed(1)} p99 ${pct(r.lat, 99).toFixed(1)} max ${Math.max(...r.lat).toFixed(1)} ms`,
    );
    await input.fill("");
  }
  const lat = results.flatMap((r) => r.lat);
  const lags = results.map((r) => r.drawn - r.done);
  console.log(`answer ${text.length} characters, ${rounds} rounds`);
  console.log(`stream end to last character drawn: median ${pct(lags, 50).toFixed(0)} ms, worst ${Math.max(...lags).toFixed(0)} ms`);
  console.log(`input latency while streaming: p50 ${pct(lat, 50).toFixed(1)} ms, p99 ${pct(lat, 99).toFixed(1)} ms (${lat.length} keys)`);
} finally {
  await browser.close();
  if (serve.child.exitCode === null) serve.child.kill("SIGTERM");
  llm.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
