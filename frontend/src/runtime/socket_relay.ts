// The headless host's WebSocket, held on a worker thread of its own (socket_worker.ts). The
// page's thread is busy drawing for many milliseconds at a time during a flood, and the
// browser reads a socket only so far ahead of the thread that owns it: held there, the
// host's output would wait in the kernel while the page draws, and the page would then
// wait for it. Here the socket is read as fast as it comes. The page is handed one batch at
// a time, and what arrives meanwhile is gathered into the next, in order, text and binary
// alike.

export type ToSocket =
  | { t: "open"; url: string }
  | { t: "send"; text: string }
  | { t: "close" }
  // The page has taken the last batch: the next may come.
  | { t: "taken" };

export type FromSocket =
  | { t: "open" }
  // The socket's messages in the order they came: text ones as strings, binary as buffers.
  | { t: "batch"; messages: Array<string | ArrayBuffer> }
  | { t: "close" };

export interface RelayScope {
  postMessage(message: FromSocket, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent<ToSocket>) => void) | null;
}

// What the relay needs of a WebSocket (binaryType "arraybuffer" is set by the opener).
export interface RelaySocket {
  readonly readyState: number;
  onopen: (() => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  send(text: string): void;
  close(): void;
}

const OPEN = 1;

export function relaySocket(scope: RelayScope, open: (url: string) => RelaySocket): void {
  let ws: RelaySocket | undefined;
  let queued: Array<string | ArrayBuffer> = [];
  let inFlight = false;

  // `always` hands over what is queued even with a batch out (the socket closed: nothing
  // more will come to gather).
  const flush = (always = false) => {
    if ((inFlight && !always) || queued.length === 0) return;
    const batch = queued;
    queued = [];
    inFlight = true;
    scope.postMessage(
      { t: "batch", messages: batch },
      batch.filter((m): m is ArrayBuffer => m instanceof ArrayBuffer),
    );
  };

  const connect = (url: string) => {
    const socket = open(url);
    socket.onopen = () => scope.postMessage({ t: "open" });
    socket.onmessage = (ev) => {
      queued.push(ev.data as string | ArrayBuffer);
      flush();
    };
    socket.onclose = () => {
      flush(true);  // what arrived before the close goes first
      if (ws === socket) ws = undefined;
      scope.postMessage({ t: "close" });
    };
    ws = socket;
  };

  scope.onmessage = (ev) => {
    const msg = ev.data;
    switch (msg.t) {
      case "open":
        connect(msg.url);
        break;
      case "send":
        if (ws?.readyState === OPEN) ws.send(msg.text);
        break;
      case "close":
        ws?.close();
        break;
      case "taken":
        inFlight = false;
        flush();
        break;
    }
  };
}
