import { describe, expect, it } from "vitest";
import { relaySocket, type FromSocket, type RelayScope, type RelaySocket, type ToSocket } from "./socket_relay";

class FakeSocket implements RelaySocket {
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  send(text: string): void {
    this.sent.push(text);
  }
  close(): void {
    this.closed = true;
  }
  opened(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(data: string | ArrayBuffer): void {
    this.onmessage?.({ data });
  }
  ended(): void {
    this.readyState = 3;
    this.onclose?.();
  }
}

// A worker scope whose posts the test reads back, with what each transferred.
function relay() {
  const posts: Array<{ msg: FromSocket; transfer: Transferable[] }> = [];
  const sockets: FakeSocket[] = [];
  const scope: RelayScope = {
    postMessage: (msg, transfer = []) => void posts.push({ msg, transfer }),
    onmessage: null,
  };
  relaySocket(scope, () => {
    const s = new FakeSocket();
    sockets.push(s);
    return s;
  });
  const tell = (msg: ToSocket) => scope.onmessage!({ data: msg } as MessageEvent<ToSocket>);
  const batches = () => posts.filter((p) => p.msg.t === "batch").map((p) => (p.msg as { messages: unknown[] }).messages);
  return { posts, sockets, tell, batches };
}

const buffer = (n: number) => new Uint8Array(n).buffer;

describe("the socket's worker", () => {
  it("hands over one batch at a time and gathers the rest, in order, buffers transferred", () => {
    const r = relay();
    r.tell({ t: "open", url: "ws://host/_quillo/ws" });
    const ws = r.sockets[0];
    ws.opened();
    const [a, b, c] = [buffer(1), buffer(2), buffer(3)];
    ws.receive(a);
    ws.receive('{"t":"ev"}');
    ws.receive(b);
    ws.receive(c);
    expect(r.batches()).toEqual([[a]]);
    r.tell({ t: "taken" });
    expect(r.batches()).toEqual([[a], ['{"t":"ev"}', b, c]]);
    expect(r.posts[r.posts.length - 1].transfer).toEqual([b, c]);
    r.tell({ t: "taken" });
    expect(r.batches().length).toBe(2);
    ws.receive('{"t":"ret"}');
    expect(r.batches()[2]).toEqual(['{"t":"ret"}']);
  });

  it("hands over what came before a close, then the close", () => {
    const r = relay();
    r.tell({ t: "open", url: "ws://host/_quillo/ws" });
    const ws = r.sockets[0];
    ws.opened();
    ws.receive("one");
    ws.receive("two");
    ws.ended();
    expect(r.posts.map((p) => p.msg)).toEqual([
      { t: "open" },
      { t: "batch", messages: ["one"] },
      { t: "batch", messages: ["two"] },
      { t: "close" },
    ]);
  });

  it("sends only on an open socket and closes it when told", () => {
    const r = relay();
    r.tell({ t: "send", text: "before any socket" });
    r.tell({ t: "open", url: "ws://host/_quillo/ws" });
    const ws = r.sockets[0];
    r.tell({ t: "send", text: "while connecting" });
    ws.opened();
    r.tell({ t: "send", text: "hello" });
    r.tell({ t: "close" });
    expect(ws.sent).toEqual(["hello"]);
    expect(ws.closed).toBe(true);
  });
});
