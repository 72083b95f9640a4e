import { describe, expect, it } from "vitest";
import { fieldLimit, toolPlan } from "./tool_plan";

describe("toolPlan", () => {
  it("shows a command tool's command as code and its description as the lead", () => {
    expect(toolPlan("bash_ssh", { command: "rm -rf /tmp/x", description: "  clean up  ", foreground: false, timeoutMs: 5000 })).toEqual({
      code: { text: "rm -rf /tmp/x", lang: "sh" },
      description: "clean up",
      fields: [
        { key: "foreground", value: { kind: "flag", on: false } },
        { key: "timeoutMs", value: { kind: "text", text: "5000" } },
      ],
    });
    expect(toolPlan("db_query", '{"sql":"DELETE FROM t"}').code).toEqual({ text: "DELETE FROM t", lang: "sql" });
  });

  it("lists the arguments of other tools as fields, in their order", () => {
    expect(toolPlan("write_sftp", { file_path: "/etc/motd", content: "hi", command: "not a command tool" })).toEqual({
      fields: [
        { key: "file_path", value: { kind: "text", text: "/etc/motd" } },
        { key: "content", value: { kind: "text", text: "hi" } },
        { key: "command", value: { kind: "text", text: "not a command tool" } },
      ],
    });
    expect(toolPlan("redis_command", { command: "GET", args: ["k", 1] }).fields).toEqual([{ key: "args", value: { kind: "text", text: '["k",1]' } }]);
  });

  it.each([
    ["nothing", undefined, []],
    ["null", null, []],
    ["an empty object", {}, []],
    ["text that is not JSON", "ls; rm", [{ key: "", value: { kind: "text", text: "ls; rm" } }]],
    ["a JSON array", [1, 2], [{ key: "", value: { kind: "text", text: "[1,2]" } }]],
  ])("copes with %s as input", (_, input, fields) => {
    expect(toolPlan("bash_ssh", input)).toEqual({ fields });
  });

  it("keeps a non-text command out of the code block and cuts long values", () => {
    const plan = toolPlan("bash_ssh", { command: { nested: true }, content: "x".repeat(fieldLimit + 5) });
    expect(plan.code).toBeUndefined();
    expect(plan.fields[0]).toEqual({ key: "command", value: { kind: "text", text: '{"nested":true}' } });
    expect(plan.fields[1].value).toEqual({ kind: "text", text: `${"x".repeat(fieldLimit)}…` });
  });
});
