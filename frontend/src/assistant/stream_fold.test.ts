import { describe, expect, it } from "vitest";
import { answerApproval, emptyReply, foldEvent, foldEvents, replyParts, type StreamEvent } from "./stream_fold";

const tool = (id: string, status: string, extra: object = {}): StreamEvent => ({ kind: "tool", data: { id, name: "bash_ssh", status, ...extra } });

describe("stream events folded into a reply", () => {
  it("builds text, reasoning and tool calls in order and ends with done", () => {
    const events: StreamEvent[] = [
      { kind: "thinking", data: "let me " },
      { kind: "thinking", data: "look" },
      { kind: "token", data: "Checking " },
      tool("c1", "running", { input: { command: "uptime" } }),
      tool("c1", "done", { input: { command: "uptime" }, output: "up 3 days" }),
      { kind: "token", data: "done." },
      { kind: "done" },
    ];
    const r = foldEvents(emptyReply("s"), events);
    expect(r.content).toBe("Checking done.");
    expect(r.reasoning).toBe("let me look");
    expect(r.tools).toEqual([{ id: "c1", name: "bash_ssh", status: "done", input: { command: "uptime" }, output: "up 3 days", error: undefined, at: 9, approval: undefined }]);
    expect(r.running).toBe(false);
    expect(r.error).toBeUndefined();
  });

  it("folds a batch exactly as one event at a time", () => {
    const events: StreamEvent[] = [
      { kind: "token", data: "a" },
      { kind: "thinking", data: "t1" },
      { kind: "token", data: "b" },
      { kind: "token", data: "c" },
      tool("c1", "running"),
      { kind: "thinking", data: "t2" },
      { kind: "token", data: "d" },
      { kind: "error", data: "boom" },
      { kind: "token", data: "late" },
    ];
    const oneByOne = events.reduce(foldEvent, emptyReply("s"));
    expect(foldEvents(emptyReply("s"), events)).toEqual(oneByOne);
    expect(oneByOne.content).toBe("abcd");
    expect(oneByOne.error).toBe("boom");
  });

  it("approval prompts follow the call: waiting, then the answer given or what the record says", () => {
    let r = foldEvents(emptyReply("s"), [tool("c1", "running"), { kind: "approval", data: { callId: "c1", name: "bash_ssh", input: { command: "rm x" }, approvalId: "k1" } }]);
    expect(r.tools?.[0].approval).toEqual({ key: "k1", input: { command: "rm x" }, answer: "waiting" });
    // The decision names the wait by its key, not by the call id the model chose.
    expect(answerApproval(r, "c1", false).tools?.[0].approval?.answer).toBe("waiting");
    expect(answerApproval(r, "k1", false).tools?.[0].approval?.answer).toBe("denied");
    // Answered elsewhere (another window): the final record settles the prompt.
    r = foldEvent(r, tool("c1", "denied"));
    expect(r.tools?.[0]).toMatchObject({ status: "denied", approval: { answer: "denied" } });
  });

  it("nothing waits once the turn has ended", () => {
    const r = foldEvents(emptyReply("s"), [
      tool("c1", "running"),
      { kind: "approval", data: { callId: "c1", name: "bash_ssh", input: {}, approvalId: "k1" } },
      { kind: "choice", data: { question: "Which?", options: null } },
      { kind: "done" },
    ]);
    expect(r.tools?.[0].approval?.answer).toBe("denied");
    expect(r.question).toEqual({ question: "Which?", options: [], answer: null, at: 0 });
  });

  it("keeps the answer's text in order around the tool cards", () => {
    const r = foldEvents(emptyReply("s"), [
      { kind: "token", data: "First I look. " },
      { kind: "approval", data: { callId: "c1", name: "bash_ssh", input: {}, approvalId: "k1" } },
      tool("c1", "done"),
      { kind: "token", data: "Then " },
      tool("c2", "running"),
      tool("c3", "running"),
      { kind: "token", data: "done." },
    ]);
    const shape = replyParts(r.content, r.tools ?? []).map((p) => (p.kind === "text" ? p.text : p.mark.id));
    expect(shape).toEqual(["First I look. ", "c1", "Then ", "c2", "c3", "done."]);
  });

  it.each([
    ["no tools", [], ["abc"]],
    ["a call before any text", [{ at: 0 }], ["t0", "abc"]],
    ["a call after all text", [{ at: 3 }], ["abc", "t0"]],
    ["an offset past the text", [{ at: 99 }], ["abc", "t0"]],
    ["offsets out of order", [{ at: 2 }, { at: 1 }], ["a", "t1", "b", "t0", "c"]],
    ["two calls at one place", [{ at: 1 }, { at: 1 }], ["a", "t0", "t1", "bc"]],
    ["a call without an offset", [{}, { at: 1 }], ["a", "t1", "bc", "t0"]],
  ])("cuts the text at each call with %s", (_, marks, expected) => {
    const tools = (marks as Array<{ at?: number }>).map((m, i) => ({ id: `t${i}`, name: "x", status: "done", ...m }));
    expect(replyParts("abc", tools).map((p) => (p.kind === "text" ? p.text : p.mark.id))).toEqual(expected);
  });
});
