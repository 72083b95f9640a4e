// The fault proxy (tests/testing/fault_proxy.h) as a child process, for the page tests: a
// loopback relay in front of a real server whose link a test stalls, resets, cuts,
// throttles or delays while connections are live.
//   const proxy = await startFaultProxy("127.0.0.1", sshPort);
//   ... connect to 127.0.0.1:proxy.port ...
//   await proxy.send("stall on");
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = path.resolve(top, process.env.QUILLO_BUILD_DIR ?? "build");

export async function startFaultProxy(host, port) {
  const child = spawn(path.join(buildDir, "tests/testing/quillo-fault-proxy"), [host, String(port)], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = [];
  const waiters = [];
  let buffer = "";
  child.stdout.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const waiter = waiters.shift();
      if (waiter) waiter.resolve(line);
      else lines.push(line);
    }
  });
  const gone = new Promise((resolve) => child.on("exit", resolve));
  const nextLine = (what) =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`fault proxy: no answer to ${what}: ${stderr}`)), 10000);
          waiters.push({ resolve: (line) => (clearTimeout(timer), resolve(line)) });
        });
  const first = await nextLine("start");
  const m = first.match(/^port (\d+)$/);
  if (!m) throw new Error(`fault proxy did not start: ${first} ${stderr}`);
  let queue = Promise.resolve();
  return {
    port: Number(m[1]),
    // One command ("stall on", "throttle 100000", "reset", "stats", …); resolves with its
    // answer line once the proxy has applied it, rejects on an "error: …" answer.
    send(command) {
      const answer = queue.then(() => {
        child.stdin.write(command + "\n");
        return nextLine(command);
      });
      queue = answer.catch(() => {});
      return answer.then((line) => {
        if (line.startsWith("error")) throw new Error(`fault proxy: ${line}`);
        return line;
      });
    },
    async stop() {
      child.stdin.end();
      await gone;
    },
  };
}
