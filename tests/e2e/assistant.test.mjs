// The assistant panel in headless Chromium against quillo-serve, the scripted model server
// and the real sshd: a streamed answer with a code block and folded reasoning, review-mode
// approvals given and refused, a question answered, cancel, a command placed on the
// terminal's line, an explanation of a selection, hostile markup kept harmless, and the
// conversation back after a reload. Screenshots of the panel go to build/e2e-artifacts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { buildDir, launchChromium, must, startServe, stopAll } from "./harness.mjs";
import { connectFromPicker, isolatedConfig, openWatchedPage, servicesMissing, sshEnv, typeLine, visibleRows, waitRow } from "./terminal_page.mjs";
import { content, startLlmServer, textReply, toolReply } from "./llm_script.mjs";

const ssh = sshEnv();
const unbound = servicesMissing();
const skip = unbound ? `not bound in this build: ${unbound}` : ssh ? false : "QUILLO_TEST_SSH_* not set";
const artifacts = path.join(buildDir, "e2e-artifacts");

const mdAnswer = "Here is a command:\n\n```bash\nls -la /tmp\n```\n\nSee [the docs](https://docs.example/x) for **more**.";
const longBlock = "```bash\n" + Array.from({ length: 120 }, (_, i) => `echo line-${i + 1}   with  blanks`).join("\n") + "\n```";
// Drawn right to left after the override, the command would read as a harmless comment.
const spoofed = "```bash\necho safe \u202E# ft- mr\u200B\n```";
const hostile =
  "Look: <img src=x onerror=\"window.__pwned='img'\"> and [click me](javascript:window.__pwned='link') " +
  "<script>window.__pwned='script'</script> [data](data:text/html,hi) ![pic](https://img.example/p.png)";

const script = {
  rules: [
    { system_contains: "translates natural-language requests", reply: textReply("echo nl-$((6*7))") },
    { system_contains: "selected some terminal output", reply: textReply("That output is **fine**: the echo printed its word.") },
    { last_contains: "KW-md", reply: textReply(mdAnswer, { piece: 7, thinking: "The user wants a listing." }) },
    { last_contains: "KW-hostile", reply: textReply(hostile) },
    { last_contains: "KW-long", reply: textReply(longBlock) },
    { last_contains: "KW-spoof", reply: textReply(spoofed) },
    // Text streamed before the call stays above its card; the next turn's answer comes below.
    {
      last_contains: "KW-review",
      reply: { events: [content("Adding them now. "), ...toolReply("call_rv", "bash_ssh", { command: "echo rv-$((2+3))", description: "add", foreground: false }).events] },
    },
    { last_contains: "rv-5", reply: textReply("approved-finished") },
    { last_contains: "KW-deny", reply: toolReply("call_dn", "bash_ssh", { command: "echo dn-$((3+4))", description: "add", foreground: false }) },
    { last_contains: "user declined to run bash_ssh", reply: textReply("denied-finished") },
    {
      last_contains: "KW-ask",
      reply: toolReply("call_q", "ask_user_question", {
        questions: [{ id: "q1", question: "Which colour?", header: "Pick", options: [{ label: "red" }, { label: "blue", description: "calm" }] }],
      }),
    },
    { last_contains: '"q1":"blue"', reply: textReply("you chose blue") },
    { last_contains: "KW-cancel", reply: { events: [content("starting the long job")], end: "hang" } },
    // Only a database chat has the database tools: the answer names what the tool found.
    { last_contains: "KW-db", reply: toolReply("call_db", "db_schema", {}) },
    { last_contains: "gadgets", reply: textReply("db-answer: the table is gadgets") },
  ],
};

let serve, browser, page, logs, work, llm, saved;
const panel = () => page.locator('[data-ai="panel"]');
const lastReply = () => panel().locator('[data-ai-msg="assistant"]').last();

const openTerminal = () => connectFromPicker(page, saved.id);

async function openPanel() {
  await page.locator('.session-header button[aria-label="AI assistant"]').click();
  await panel().waitFor();
}

// Sends a message and waits (bounded) until its reply has ended.
async function ask(text) {
  const before = await panel().locator('[data-ai-msg="user"]').count();
  await panel().locator('[data-ai="input"]').fill(text);
  await panel().locator('[data-ai="input"]').press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll('[data-ai="panel"] [data-ai-msg="user"]').length > n, before);
}

const ended = () => lastReply().and(page.locator('[data-running="false"]')).waitFor({ timeout: 20000 });

async function shoot(name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name) });
}

before(async () => {
  if (skip) return;
  work = isolatedConfig();
  llm = await startLlmServer(script);
  serve = await startServe();
  browser = await launchChromium();
  ({ page, logs } = await openWatchedPage(browser.context, serve));
  await must(page, "SettingsAPI", "Update", [{ language: "en", theme: "dark" }]);
  await must(page, "SettingsAPI", "AddProvider", [{ name: "scripted", baseUrl: llm.baseUrl, model: "m1" }, "test-key"]);
  saved = await must(page, "ConnectionsAPI", "Save", [
    { id: "", name: "ai box", host: ssh.host, port: ssh.port, user: ssh.user, authMode: "password", group: "", tags: [] },
    { password: ssh.password },
  ]);
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await openTerminal();
  await openPanel();
});

after(async () => {
  await stopAll(browser, serve, "SIGTERM");
  llm?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true, maxRetries: 10 });
});

test("an answer streams in with folded reasoning, a code block and a checked link", { skip }, async () => {
  await ask("KW-md show me the files");
  await ended();
  const reply = lastReply();
  assert.equal(await reply.locator(".ai-code pre").innerText(), "ls -la /tmp");
  assert.equal(await reply.locator(".ai-code-lang").innerText(), "bash");
  assert.equal(await reply.locator("details.ai-reasoning").getAttribute("open"), null, "reasoning starts folded");
  assert.equal(await reply.locator(".ai-reasoning-text").textContent(), "The user wants a listing.");
  assert.equal(await reply.locator("a").getAttribute("href"), "https://docs.example/x");
  assert.equal(await reply.locator("strong").innerText(), "more");
  // The conversation took its title from the question.
  assert.match(await panel().locator('[data-ai="conversations"] option:checked').innerText(), /^KW-md show me/);

  // Run in terminal shows the command and types it only after the click.
  await reply.locator('[data-ai="run"]').click();
  const dialog = page.locator(".dialog, [role=dialog]").filter({ hasText: "ls -la /tmp" });
  await dialog.waitFor();
  await shoot("assistant-run-confirm.png");
  await dialog.getByRole("button", { name: /cancel/i }).click();
  await page.waitForTimeout(300);
  assert.equal((await visibleRows(page)).some((r) => r.includes("ls -la /tmp")), false, "nothing typed without the confirmation");
  await shoot("assistant-dark.png");
});

test("a hostile answer is shown as text: no image, script or javascript link", { skip }, async () => {
  await ask("KW-hostile");
  await ended();
  const reply = lastReply();
  assert.match(await reply.innerText(), /<img src=x onerror=/);
  assert.equal(await panel().locator("img, script, iframe").count(), 0);
  // Only the image's https address stays a link (the image itself is not fetched).
  assert.deepEqual(await reply.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href"))), ["https://img.example/p.png"]);
  await reply.getByText("click me", { exact: false }).click();
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
});

test("review mode: one tool call approved, one denied", { skip }, async () => {
  await panel().locator('[data-ai-mode="review"]').click();
  await ask("KW-review add two numbers");
  const approval = lastReply().locator('[data-ai="approval"][data-answer="waiting"]');
  await approval.waitFor({ timeout: 20000 });
  // The card says what will run, in words and as the command itself, and that it waits.
  const card = await approval.innerText();
  assert.match(card, /Run a command on the remote host[\s\S]*add[\s\S]*echo rv-\$\(\(2\+3\)\)/);
  assert.doesNotMatch(card, /bash_ssh|[{}]/);
  assert.equal(await approval.locator(".ai-code").count(), 1);
  assert.equal(await lastReply().locator(".ai-tool-status").innerText(), "waiting for approval");
  await shoot("assistant-approval.png");
  // In both languages, themes and window sizes the card reads in the page's language and its
  // buttons can be reached.
  const settings = (call) => page.evaluate(call);
  for (const [language, prompt, waiting] of [["zh", "在远程主机上运行命令", "等待批准"], ["en", "Run a command on the remote host", "waiting for approval"]]) {
    await settings(`window.quillo.stores.settings.getState().setLanguage("${language}")`);
    await approval.getByText(prompt).waitFor({ timeout: 10000 });
    assert.equal(await lastReply().locator(".ai-tool-status").innerText(), waiting);
    for (const theme of ["dark", "light"]) {
      await settings(`window.quillo.stores.settings.getState().setTheme("${theme}")`);
      await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, theme);
      for (const size of [{ width: 1280, height: 800 }, { width: 720, height: 480 }]) {
        await page.setViewportSize(size);
        const deny = approval.locator('[data-ai="deny"]');
        await deny.scrollIntoViewIfNeeded();
        const box = await deny.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= size.width && box.y >= 0 && box.y + box.height <= size.height, `${language} ${theme} ${size.width}`);
        await shoot(`assistant-approval-${language}-${theme}-${size.width}.png`);
      }
    }
  }
  await settings(`window.quillo.stores.settings.getState().setTheme("dark")`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await approval.locator('[data-ai="approve"]').click();
  await ended();
  assert.equal(await lastReply().locator('[data-ai-tool="bash_ssh"]').getAttribute("data-status"), "done");
  await lastReply().locator('[data-ai-tool="bash_ssh"] summary').click();
  assert.match(await lastReply().locator('[data-ai-tool="bash_ssh"]').innerText(), /rv-5/);
  assert.match(await lastReply().innerText(), /Adding them now\.[\s\S]*Run a command on the remote host[\s\S]*approved-finished/);

  await ask("KW-deny add more");
  await lastReply().locator('[data-ai="deny"]').click({ timeout: 20000 });
  await ended();
  assert.equal(await lastReply().locator('[data-ai-tool="bash_ssh"]').getAttribute("data-status"), "denied");
  assert.match(await lastReply().innerText(), /denied-finished/);
  assert.equal(await page.evaluate(() => localStorage.getItem("varnel.aiMode")), "review");
  await panel().locator('[data-ai-mode="auto"]').click();
});

test("a question of the agent is answered from its options", { skip }, async () => {
  await ask("KW-ask pick one");
  const option = lastReply().locator('[data-ai-option="blue"]');
  await option.waitFor({ timeout: 20000 });
  assert.match(await lastReply().locator('[data-ai="question"]').innerText(), /Pick: Which colour\?/);
  await option.click();
  await ended();
  assert.match(await lastReply().innerText(), /Answered: blue[\s\S]*you chose blue/);
});

test("stop ends a running answer and the input sends again", { skip }, async () => {
  await ask("KW-cancel");
  await lastReply().getByText("starting the long job").waitFor({ timeout: 20000 });
  await panel().locator('[data-ai="stop"]').click();
  await ended();
  assert.match(await lastReply().innerText(), /Stopped/);
  assert.equal(await lastReply().locator(".ai-error").count(), 0, "a stopped turn is not an error");
  await panel().locator('[data-ai="input"]').fill("x");
  assert.equal(await panel().locator('[data-ai="send"]').isEnabled(), true);
  await panel().locator('[data-ai="input"]').fill("");
});

test("a command from a description is placed on the terminal's line, not run", { skip }, async () => {
  await panel().locator('[data-ai="command-mode"]').click();
  await ask("print forty two");
  await ended();
  await waitRow(page, (r) => r.endsWith("echo nl-$((6*7))"));
  await page.waitForTimeout(300);
  assert.equal((await visibleRows(page)).includes("nl-42"), false, "the suggestion waits for Enter");
  assert.match(await lastReply().innerText(), /Placed on the terminal's line/);
  await page.locator(".term-host.visible .xterm-helper-textarea").focus();
  await page.keyboard.press("Control+c");
  await panel().locator('[data-ai="command-mode"]').click();
});

test("the terminal's selection is explained", { skip }, async () => {
  await typeLine(page, "clear; echo selectme-77");
  await waitRow(page, (r) => r === "selectme-77");
  const row = page.locator(".term-host.visible .xterm-rows > div").filter({ hasText: /^selectme-77\s*$/ });
  const box = await row.boundingBox();
  await page.mouse.dblclick(box.x + 20, box.y + box.height / 2);
  const explain = panel().locator('[data-ai="explain"]');
  await page.waitForFunction(() => !document.querySelector('[data-ai="explain"]')?.disabled, null, { timeout: 5000 });
  await explain.click();
  await ended();
  assert.match(await panel().locator('[data-ai-msg="user"]').last().innerText(), /Explain this terminal output:\s*selectme-77/);
  assert.match(await lastReply().innerText(), /That output is fine/);
});

test("on a database tab the chat is about that database", { skip }, async () => {
  const file = path.join(work, "shop.db");
  const conn = await must(page, "DatabaseAPI", "Save", [{ name: "shop", kind: "sqlite", database: file }, ""]);
  const s = await must(page, "DatabaseAPI", "Open", [conn.id]);
  await must(page, "DatabaseAPI", "Query", [s.id, "CREATE TABLE gadgets (id INTEGER PRIMARY KEY, name TEXT)"]);
  await must(page, "DatabaseAPI", "Close", [s.id]);
  const terminalTab = await page.evaluate(() => window.quillo.stores.tabs.getState().activeId);

  await page.locator('button[aria-label="Database"]').click();
  await page.locator("#db-header-slot select").selectOption({ label: "shop (sqlite)" });
  await page.locator(".tab-content:not([hidden]) .workbench-side").waitFor();
  await panel().waitFor();
  assert.equal(await panel().locator('[data-ai-msg="user"]').count(), 0, "the database tab has conversations of its own");
  await ask("KW-db which tables are there?");
  await ended();
  assert.equal(await lastReply().locator('[data-ai-tool="db_schema"]').getAttribute("data-status"), "done");
  assert.match(await lastReply().innerText(), /db-answer: the table is gadgets/);
  assert.equal(await lastReply().locator('[data-ai="run"]').count(), 0, "nothing runs in a terminal from a database tab");

  await page.locator(`[data-tab-id="${terminalTab}"]`).first().click();
  await page.locator(".session-header .status-dot.connected").waitFor();
  await page.locator(".term-host.visible").waitFor();
});

test("the conversation and its draft come back after a reload; light look", { skip }, async () => {
  await panel().locator('[data-ai="input"]').fill("half-typed draft");
  await page.waitForFunction(() => (localStorage.getItem("varnel.aiConvs") ?? "").includes("half-typed draft"));
  await page.reload();
  await page.waitForFunction(() => !!window.quillo, null, { timeout: 15000 });
  await page.locator(".session-header .status-dot.connected").waitFor({ timeout: 20000 });
  await openPanel();
  await panel().locator(".ai-code pre").first().waitFor({ timeout: 10000 });
  assert.equal(await panel().locator(".ai-code pre").first().innerText(), "ls -la /tmp");
  assert.match(await panel().locator('[data-ai-msg="user"]').first().innerText(), /KW-md show me the files/);
  assert.equal(await panel().locator('[data-ai="input"]').inputValue(), "half-typed draft");

  await page.evaluate(() => window.quillo.stores.settings.getState().setTheme("light"));
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  await page.waitForTimeout(200);
  await shoot("assistant-light.png");
  assert.deepEqual(logs.filter((l) => l.startsWith("pageerror")), []);
});

// The confirmation fits the window whatever it shows: its buttons stay in view, the command
// scrolls from its first line, the focus starts on Cancel (Enter runs nothing), and invisible
// characters are named rather than drawn.
test("the run confirmation fits the window and shows exactly what would be typed", { skip }, async () => {
  const inView = async (locator, size) => {
    const box = await locator.boundingBox();
    return !!box && box.y >= 0 && box.x >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
  };
  for (const [keyword, first] of [["KW-long", "echo line-1   with  blanks"], ["KW-spoof", "echo safe <U+202E># ft- mr<U+200B>"]]) {
    await ask(keyword);
    await ended();
    for (const size of [{ width: 1280, height: 800 }, { width: 720, height: 480 }]) {
      await page.setViewportSize(size);
      await lastReply().locator('[data-ai="run"]').click();
      const dialog = page.locator(".modal.dialog");
      await dialog.waitFor();
      const detail = dialog.locator('[data-dialog="detail"]');
      assert.equal((await detail.innerText()).split("\n")[0], first, `${keyword} ${size.width}`);
      assert.ok(await inView(dialog, size), `the dialog fits at ${size.width}x${size.height}`);
      for (const name of [/cancel/i, /ok/i]) {
        assert.ok(await inView(dialog.getByRole("button", { name }), size), `${name} in view at ${size.width}x${size.height}`);
      }
      const cancel = dialog.getByRole("button", { name: /cancel/i });
      await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
      await shoot(`assistant-run-${keyword.slice(3).toLowerCase()}-${size.width}.png`);
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
      assert.ok(await cancel.count() === 0);
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForTimeout(300);
  const rows = await visibleRows(page);
  assert.equal(rows.some((r) => r.includes("line-1") || r.includes("echo safe")), false, "Enter on the dialog ran nothing");
});
