import { describe, expect, it } from "vitest";
import { exitLine, isCleanExit, sizeToReport } from "./session_rules";

describe("size reporting", () => {
  it.each([
    [{ cols: 80, rows: 24 }, { cols: 0, rows: 0 }, { cols: 80, rows: 24 }],
    [{ cols: 80, rows: 24 }, { cols: 80, rows: 24 }, null],
    [{ cols: 81, rows: 24 }, { cols: 80, rows: 24 }, { cols: 81, rows: 24 }],
    [{ cols: 1, rows: 24 }, { cols: 0, rows: 0 }, null],
    [{ cols: 80, rows: 1 }, { cols: 0, rows: 0 }, null],
  ])("%j after %j reports %j", (size, last, want) => {
    expect(sizeToReport(size, last)).toEqual(want);
  });
});

describe("exit line", () => {
  const yellow = (t: string) => `\r\n\x1b[33m${t}\x1b[0m\r\n`;
  it.each([
    [{ code: 0, message: "" }, "[session closed]", true],
    [{ code: 1, message: "exit status 1" }, "[session exited code=1]", false],
    [{ code: -1, message: "connection lost" }, "[session exited code=-1]", false],
    [{ message: "odd" }, "[session exited]", false],
    [null, "[session closed]", true],
  ])("payload %j writes %s", (payload, text, clean) => {
    expect(exitLine(payload)).toBe(yellow(text));
    expect(isCleanExit(payload)).toBe(clean);
  });
});
