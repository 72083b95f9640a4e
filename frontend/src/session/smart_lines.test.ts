import { describe, expect, it } from "vitest";
import { normaliseCommand, pidFile, quoteDir, runLine, stopLine } from "./smart_lines";

describe("folder quoting", () => {
  it.each([
    ["~", "~"],
    ["~/", "~/"],
    ["~/projects/demo", "~/'projects/demo'"],
    ["~/my dir/$HOME", "~/'my dir/$HOME'"],
    ["/srv/a b", "'/srv/a b'"],
    ["/srv/it's", "'/srv/it'\\''s'"],
    ["/x/$(reboot)`id`\"", "'/x/$(reboot)`id`\"'"],
    ["~user/x", "'~user/x'"],
  ])("%j is typed as %s", (path, want) => {
    expect(quoteDir(path)).toBe(want);
  });
});

describe("command normalising", () => {
  it.each([
    ["claude \\\n  --continue", "claude  --continue"],
    ["npm run\\\r\n\tdev", "npm run dev"],
    ["a\\   b", "a b"],
    ["one\ntwo", "one two"],
    ["  spaced  \n", "spaced"],
    ["keep \\ one", "keep \\ one"],
  ])("%j becomes %j", (command, want) => {
    expect(normaliseCommand(command)).toBe(want);
  });
});

describe("typed lines", () => {
  it("keeps the process-id file in the home folder with a safe name", () => {
    expect(pidFile("a/b c.d")).toBe("~/.varnel-smart-a-b-c-d.pid");
    expect(pidFile("claude")).toBe("~/.varnel-smart-claude.pid");
  });

  it.each([
    [{ id: "x", command: "claude", background: false }, "/srv/my app", "cd '/srv/my app' && claude\r"],
    [{ id: "x", command: "npm run\\\n dev", background: false }, "~/web", "cd ~/'web' && npm run dev\r"],
    [{ id: "srv/1", command: "python -m http.server", background: true }, "~", "cd ~ && { python -m http.server & echo $! > ~/.varnel-smart-srv-1.pid; }\r"],
  ])("%j in %j types %j", (cmd, dir, want) => {
    expect(runLine(cmd, dir)).toBe(want);
  });

  it("stops the recorded process group, then the process, and removes the file", () => {
    expect(stopLine("web")).toBe(
      'p=$(cat ~/.varnel-smart-web.pid 2>/dev/null); [ -n "$p" ] && { kill -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null; }; rm -f ~/.varnel-smart-web.pid\r',
    );
  });
});
