// What the desktop benches share: a window run until it reports.
import path from "node:path";
import { spawn } from "node:child_process";

// Runs COMMAND until a line of its output starts with `prefix`; resolves to the rest, parsed.
export function runFor(prefix, command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "ignore"], detached: true });
    let out = "";
    const timer = setTimeout(() => finish(new Error(`${path.basename(command)}: no report in 15 minutes`)), 900000);
    const finish = (err, value) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      child.once("exit", () => (err ? reject(err) : resolve(value)));
      if (child.exitCode !== null || child.signalCode !== null) child.emit("exit");
    };
    child.stdout.on("data", (d) => {
      out += d;
      // Whole lines only: a long report can come in more than one piece.
      const line = out.split("\n").slice(0, -1).find((l) => l.startsWith(prefix));
      if (line) finish(null, JSON.parse(line.slice(prefix.length)));
    });
    child.once("exit", () => {
      if (!out.includes(prefix)) finish(new Error(`${path.basename(command)} ended without a report`));
    });
  });
}
