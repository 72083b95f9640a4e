// How a stream's events build up the assistant message they answer: answer text and
// reasoning appended in order, tool records kept by call id (a later record of the same
// call replaces the earlier one), approvals hung on their call, the waiting question, and
// the end of the turn. Pure functions; the stream runner applies them in arrival order.
import type { AssistantMessage } from "../stores/assistant_store";

export interface ToolView {
  id: string;
  name: string;
  status: string;
  input?: unknown;
  output?: string;
  error?: string;
  // How much answer text had streamed when the call first appeared: the call is drawn there.
  at?: number;
  // Set while the call waits for the user's consent, then the answer given. `key` names this
  // wait, and only this one, when the decision goes back.
  approval?: { key: string; input: unknown; answer: "waiting" | "approved" | "denied" };
}

export interface QuestionView {
  question: string;
  options: Array<{ label: string; description?: string }>;
  // The answer given, or null when the question was dismissed; undefined while it waits.
  answer?: string | null;
  // How much answer text had streamed when the question came.
  at?: number;
}

// The live members an assistant message carries beside role and content; only role and
// content are kept across a restart.
export type Purpose = "chat" | "command" | "explain";

export interface ReplyParts {
  streamId?: string;
  purpose?: Purpose;
  reasoning?: string;
  tools?: ToolView[];
  question?: QuestionView;
  error?: string;
  running?: boolean;
  // The user stopped the turn.
  stopped?: boolean;
}

export type Reply = AssistantMessage & ReplyParts;

export type StreamEvent =
  | { kind: "token"; data: string }
  | { kind: "thinking"; data: string }
  | { kind: "tool"; data: { id: string; name: string; status: string; input?: unknown; output?: string; error?: string } }
  | { kind: "approval"; data: { callId: string; name: string; input: unknown; approvalId: string } }
  | { kind: "choice"; data: { question: string; options: Array<{ label: string; description?: string }> | null } }
  | { kind: "done" }
  | { kind: "error"; data: string };

export const streamEventKinds = ["token", "thinking", "tool", "approval", "choice", "done", "error"] as const;

export function emptyReply(streamId: string): Reply {
  return { role: "assistant", content: "", streamId, running: true };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

function upsertTool(reply: Reply, id: string, change: (old: ToolView | undefined) => ToolView): ToolView[] {
  const tools = reply.tools ?? [];
  const index = tools.findIndex((t) => t.id === id);
  if (index < 0) return [...tools, { ...change(undefined), at: reply.content.length }];
  const next = tools.slice();
  next[index] = { ...change(tools[index]), at: tools[index].at };
  return next;
}

export function foldEvent(reply: Reply, ev: StreamEvent): Reply {
  if (!reply.running) return reply; // nothing of a stream follows its end
  switch (ev.kind) {
    case "token":
      return { ...reply, content: reply.content + text(ev.data) };
    case "thinking":
      return { ...reply, reasoning: (reply.reasoning ?? "") + text(ev.data) };
    case "tool": {
      const r = ev.data;
      const tools = upsertTool(reply, text(r.id), (old) => ({
        id: text(r.id),
        name: text(r.name),
        status: text(r.status),
        input: r.input,
        output: r.output,
        error: r.error,
        // A final record settles a waiting approval: denied calls say so in their status.
        approval: old?.approval && old.approval.answer === "waiting" && r.status !== "running" ? { ...old.approval, answer: r.status === "denied" ? "denied" : "approved" } : old?.approval,
      }));
      return { ...reply, tools };
    }
    case "approval": {
      const a = ev.data;
      const tools = upsertTool(reply, text(a.callId), (old) => ({
        ...(old ?? { id: text(a.callId), name: text(a.name), status: "running" }),
        approval: { key: text(a.approvalId), input: a.input, answer: "waiting" },
      }));
      return { ...reply, tools };
    }
    case "choice":
      return {
        ...reply,
        question: { question: text(ev.data.question), options: Array.isArray(ev.data.options) ? ev.data.options : [], at: reply.content.length },
      };
    case "done":
      return settle({ ...reply, running: false });
    case "error":
      return settle({ ...reply, running: false, error: text(ev.data) || "error" });
  }
}

// At the end of a turn nothing waits any more: an approval or question left open was ended
// by the stream (cancel) and must not offer its buttons.
function settle(reply: Reply): Reply {
  const tools = reply.tools?.map((t) => (t.approval?.answer === "waiting" ? { ...t, approval: { ...t.approval, answer: "denied" as const } } : t));
  const question = reply.question && reply.question.answer === undefined ? { ...reply.question, answer: null } : reply.question;
  return { ...reply, tools, question };
}

// Folds a batch in order, merging runs of text so a fast stream costs one copy per batch.
export function foldEvents(reply: Reply, events: readonly StreamEvent[]): Reply {
  let out = reply;
  let tokens = "";
  let thinking = "";
  const flush = () => {
    if (tokens) out = foldEvent(out, { kind: "token", data: tokens });
    if (thinking) out = foldEvent(out, { kind: "thinking", data: thinking });
    tokens = "";
    thinking = "";
  };
  for (const ev of events) {
    if (ev.kind === "token" && !thinking) tokens += text(ev.data);
    else if (ev.kind === "thinking" && !tokens) thinking += text(ev.data);
    else {
      flush();
      if (ev.kind === "token") tokens = text(ev.data);
      else if (ev.kind === "thinking") thinking = text(ev.data);
      else out = foldEvent(out, ev);
    }
  }
  flush();
  return out;
}

export function answerApproval(reply: Reply, key: string, approved: boolean): Reply {
  const tools = reply.tools?.map((t) => (t.approval?.key === key ? { ...t, approval: { ...t.approval, answer: approved ? ("approved" as const) : ("denied" as const) } } : t));
  return { ...reply, tools };
}

export function answerQuestion(reply: Reply, answer: string | null): Reply {
  return reply.question ? { ...reply, question: { ...reply.question, answer } } : reply;
}

export type ReplyPart<T> = { kind: "text"; text: string } | { kind: "mark"; mark: T };

// The answer text cut where each tool call or question appeared, so text streamed before it
// is drawn above it and text after it below. Marks without a place come last.
export function replyParts<T extends { at?: number }>(content: string, marks: readonly T[]): Array<ReplyPart<T>> {
  const place = (m: T) => Math.min(m.at ?? content.length, content.length);
  const parts: Array<ReplyPart<T>> = [];
  let from = 0;
  for (const mark of [...marks].sort((a, b) => place(a) - place(b))) {
    const at = place(mark);
    if (content.slice(from, at).trim() !== "") parts.push({ kind: "text", text: content.slice(from, at) });
    parts.push({ kind: "mark", mark });
    from = at;
  }
  if (content.slice(from).trim() !== "") parts.push({ kind: "text", text: content.slice(from) });
  return parts;
}
