// Starting, following and ending assistant streams. Each turn (a chat turn, a command
// suggestion or an explanation) gets a page-made stream id; its events are subscribed
// before the call goes out, queued as they come and folded into the turn's reply in batches:
// the first event of a batch waits a short gap and then the next drawn frame, so a fast
// stream costs about twenty store changes (and saves of the conversations) a second. The
// final event ends the subscriptions. Page thread only.
import { subscribe } from "../runtime/events";
import { AiAPI, errorText } from "../services/backend";
import { assistantStore, type AssistantState } from "../stores/assistant_store";
import type { StoreApi } from "zustand/vanilla";
import { answerApproval, answerQuestion, emptyReply, foldEvents, streamEventKinds, type Purpose, type Reply, type StreamEvent } from "./stream_fold";

export interface StreamCalls {
  chat(req: { convId: string; sessionId: string; streamId: string; input: string; mode: string; dbSessionId?: string }): Promise<void>;
  nlToCommand(req: { input: string; sessionId: string; streamId: string }): Promise<void>;
  explain(req: { selection: string; sessionId: string; streamId: string }): Promise<void>;
  cancel(streamId: string): Promise<void>;
  approve(approvalId: string, approved: boolean): Promise<void>;
  choose(streamId: string, answer: string, dismiss: boolean): Promise<void>;
}

const backendCalls: StreamCalls = {
  chat: (req) => AiAPI.Chat(req),
  nlToCommand: (req) => AiAPI.NLToCommand(req),
  explain: (req) => AiAPI.Explain(req),
  cancel: (id) => AiAPI.Cancel(id),
  approve: (id, ok) => AiAPI.Approve(id, ok),
  choose: (id, answer, dismiss) => AiAPI.Choose(id, answer, dismiss),
};

export const batchGapMs = 40;

const afterGap = (run: () => void) =>
  setTimeout(() => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : run()), batchGapMs);

export interface TurnStart {
  convId: string;
  sessionId: string;
  // The user's message as the conversation shows it.
  shown: string;
  purpose: Purpose;
  // Makes the back-end call for the new stream id.
  start(calls: StreamCalls, streamId: string): Promise<void>;
  // Called once with the finished reply.
  onEnd?(reply: Reply): void;
}

export class StreamRunner {
  constructor(
    private readonly store: StoreApi<AssistantState> = assistantStore,
    private readonly calls: StreamCalls = backendCalls,
    private readonly schedule: (run: () => void) => unknown = afterGap,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  // Adds the user's message and the empty reply, follows the stream, then makes the call;
  // a refused call ends the reply with the refusal's text. Returns the stream id.
  begin(turn: TurnStart): string {
    const streamId = this.newId();
    const reply: Reply = { ...emptyReply(streamId), purpose: turn.purpose };
    this.store.getState().addMessages(turn.convId, [{ role: "user", content: turn.shown, purpose: turn.purpose }, reply]);
    this.store.getState().addStream({ streamId, convId: turn.convId });

    let queue: StreamEvent[] = [];
    let scheduled = false;
    let ended = false;
    const offs = streamEventKinds.map((kind) =>
      subscribe(`ai:${streamId}:${kind}`, (data) => {
        queue.push({ kind, data } as StreamEvent);
        if (!scheduled) {
          scheduled = true;
          this.schedule(flush);
        }
      }),
    );
    const flush = () => {
      scheduled = false;
      if (ended) return;
      const batch = queue;
      queue = [];
      let final: Reply | null = null;
      this.updateReply(turn.convId, streamId, (r) => {
        const next = foldEvents(r, batch);
        if (!next.running) final = next;
        return next;
      });
      if (batch.some((e) => e.kind === "done" || e.kind === "error")) {
        ended = true;
        for (const off of offs) off();
        this.store.getState().endStream(streamId);
        if (final) turn.onEnd?.(final);
      }
    };
    turn.start(this.calls, streamId).catch((err) => {
      queue.push({ kind: "error", data: errorText(err) });
      if (!scheduled) {
        scheduled = true;
        this.schedule(flush);
      }
    });
    return streamId;
  }

  cancel(convId: string, streamId: string): void {
    this.updateReply(convId, streamId, (r) => (r.running ? { ...r, stopped: true } : r));
    this.calls.cancel(streamId).catch(() => undefined);
  }

  // Sends the user's decision; the prompt shows it at once and the stream's records follow.
  async approve(convId: string, streamId: string, approvalId: string, approved: boolean): Promise<void> {
    this.updateReply(convId, streamId, (r) => answerApproval(r, approvalId, approved));
    await this.calls.approve(approvalId, approved);
  }

  async answer(convId: string, streamId: string, answer: string | null): Promise<void> {
    this.updateReply(convId, streamId, (r) => answerQuestion(r, answer));
    await this.calls.choose(streamId, answer ?? "", answer === null);
  }

  // Changes the reply of the stream, wherever it now stands in its conversation.
  updateReply(convId: string, streamId: string, change: (r: Reply) => Reply): void {
    const conv = this.store.getState().conversations.find((c) => c.id === convId);
    if (!conv) return;
    for (let i = conv.messages.length - 1; i >= 0; i--) {
      if (conv.messages[i].streamId === streamId) {
        this.store.getState().updateMessage(convId, i, (m) => change(m as Reply));
        return;
      }
    }
  }
}

export const streamRunner = new StreamRunner();
