import { describe, expect, it } from "vitest";
import { suggestedCommand, typedRun } from "./command_text";

describe("model text typed into a terminal", () => {
  it.each([
    ["plain", "ls -la /var/log", "ls -la /var/log"],
    ["surrounding blanks", "  df -h \n", "df -h"],
    ["fenced with a language", "```bash\ngrep -r foo .\n```", "grep -r foo ."],
    ["leading prompt sign", "$ uptime", "uptime"],
    ["escape sequences and interrupts removed", "echo hi\u001b[2J\u0003\u0004", "echo hi[2J"],
    ["carriage return inside is removed, not typed", "rm -i x\rreboot", "rm -i xreboot"],
    ["several lines are not placed", "cd /tmp\nrm -rf x", null],
    ["empty answer", "   ", null],
  ])("%s", (_name, answer, want) => {
    expect(suggestedCommand(answer)).toBe(want);
  });

  it("runs each line of a confirmed block and nothing hidden in it", () => {
    expect(typedRun("cd /tmp\nls\u001b]0;x\u0007\n\n")).toBe("cd /tmp\rls]0;x\r");
  });
});
