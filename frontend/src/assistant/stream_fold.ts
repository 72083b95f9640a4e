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
  // Set while the call waits for the user's consent, then the answer given. `key` names this
  // wait, and only this one, when the decision goes back.
  approval?: { key: string; input: unknown; answer: "waiting" | "approved" | "denied" };
}

export interface QuestionView {
  question: string;
  options: Array<{ label: string; description?: string }>;
  // The answer given, or null when the question was dismissed; undefined while it waits.
  answer?: string | null;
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

function upsertTool(tools: ToolView[], id: string, change: (old: ToolView | undefined) => ToolView): ToolView[] {
  const at = tools.findIndex((t) => t.id === id);
  if (at < 0) return [...tools, change(undefined)];
  const next = tools.slice();
  next[at] = change(tools[at]);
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
      const tools = upsertTool(reply.tools ?? [], text(r.id), (old) => ({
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
      const tools = upsertTool(reply.tools ?? [], text(a.callId), (old) => ({
        ...(old ?? { id: text(a.callId), name: text(a.name), status: "running" }),
        approval: { key: text(a.approvalId), input: a.input, answer: "waiting" },
      }));
      return { ...reply, tools };
    }
    case "choice":
      return { ...reply, question: { question: text(ev.data.question), options: Array.isArray(ev.data.options) ? ev.data.options : [] } };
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
