// The scripted model endpoint (tests/fixtures/llm_server_main.cc) for page tests and benches:
// builders for its stream chunks and a start that waits (bounded) for its address line.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { buildDir } from "./harness.mjs";

const delta = (d) => ({ choices: [{ index: 0, delta: d }] });
export const content = (text) => delta({ content: text });
export const reasoning = (text) => delta({ reasoning_content: text });
export const finish = (reason) => ({ choices: [{ index: 0, delta: {}, finish_reason: reason }] });

// A streamed text answer, cut into pieces of `piece` characters.
export function textReply(text, { piece = 0, thinking = "" } = {}) {
  const parts = piece > 0 ? text.match(new RegExp(`[\\s\\S]{1,${piece}}`, "g")) ?? [] : [text];
  return { events: [...(thinking ? [reasoning(thinking)] : []), ...parts.map(content), finish("stop"), "[DONE]"] };
}

// A streamed answer asking for one tool call.
export function toolReply(id, name, args) {
  return {
    events: [delta({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] }), finish("tool_calls"), "[DONE]"],
  };
}

// Starts the server with `script` ({replies, rules, models}); resolves to {baseUrl, stop}.
export async function startLlmServer(script, lifetimeSeconds = 600) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-llm-"));
  const file = path.join(dir, "script.json");
  fs.writeFileSync(file, JSON.stringify(script));
  const child = spawn(path.join(buildDir, "tests/fixtures/quillo-llm-server"), [file, String(lifetimeSeconds)], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const baseUrl = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`quillo-llm-server did not start: ${stderr}`)), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/LLM_BASE_URL=(\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", () => reject(new Error(`quillo-llm-server ended: ${stderr}`)));
  });
  return {
    baseUrl,
    stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
    },
  };
}
