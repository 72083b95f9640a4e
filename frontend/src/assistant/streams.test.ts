import { describe, expect, it } from "vitest";
import { deliverBatch } from "../runtime/events";
import { createAssistantStore } from "../stores/assistant_store";
import { StreamRunner, type StreamCalls } from "./streams";
import type { Reply } from "./stream_fold";

function setup(chat: StreamCalls["chat"] = async () => undefined) {
  const store = createAssistantStore(async () => undefined, () => "conv");
  const frames: Array<() => void> = [];
  const calls = { chat, cancel: async () => undefined } as unknown as StreamCalls;
  let n = 0;
  const runner = new StreamRunner(store, calls, (run) => frames.push(run), () => `st${++n}`);
  const convId = store.getState().newConversation("T");
  const reply = () => store.getState().conversations[0].messages[1] as Reply;
  const drawFrame = () => frames.splice(0).forEach((f) => f());
  return { store, runner, convId, reply, drawFrame };
}

describe("stream runner", () => {
  it("hears events sent while the call is still out, and folds them once per frame", async () => {
    let changes = 0;
    const { store, runner, convId, reply, drawFrame } = setup(async (req) => {
      // The back end may emit before the call's answer arrives.
      deliverBatch([[`ai:${req.streamId}:token`, "Hel"], [`ai:${req.streamId}:token`, "lo"]]);
    });
    const ended: Reply[] = [];
    store.subscribe(() => changes++);
    runner.begin({ convId, sessionId: "T", shown: "hi", purpose: "chat", start: (c, id) => c.chat({ convId, sessionId: "T", streamId: id, input: "hi", mode: "auto" }), onEnd: (r) => ended.push(r) });
    await Promise.resolve();
    const before = changes;
    drawFrame();
    expect(changes - before).toBe(1);
    expect(reply().content).toBe("Hello");
    expect(store.getState().streams).toEqual([{ streamId: "st1", convId }]);

    deliverBatch([["ai:st1:done", null], ["ai:st1:token", "after the end"]]);
    drawFrame();
    expect(reply()).toMatchObject({ content: "Hello", running: false });
    expect(store.getState().streams).toEqual([]);
    expect(ended.map((r) => r.content)).toEqual(["Hello"]);
    // Unsubscribed: a stray event later changes nothing.
    deliverBatch([["ai:st1:token", "x"]]);
    drawFrame();
    expect(reply().content).toBe("Hello");
  });

  it("a refused call ends the reply with the refusal", async () => {
    const { store, runner, convId, reply, drawFrame } = setup(async () => {
      throw "no active AI provider configured";
    });
    runner.begin({ convId, sessionId: "T", shown: "hi", purpose: "chat", start: (c, id) => c.chat({ convId, sessionId: "T", streamId: id, input: "hi", mode: "auto" }) });
    await new Promise((r) => setTimeout(r, 0));
    drawFrame();
    expect(reply()).toMatchObject({ running: false, error: "no active AI provider configured" });
    expect(store.getState().conversations[0].messages[0]).toMatchObject({ role: "user", content: "hi" });
    expect(store.getState().streams).toEqual([]);
  });
});
