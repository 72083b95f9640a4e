// The page's road to the back end: the WebKit message handler inside the desktop window,
// else the headless host's WebSocket. Page code above this file is the same on both.

export interface Transport {
  // Sends a message that gets an answer ({"t":"ret",...}); resolves with the answer.
  request(msg: Record<string, unknown>): Promise<any>;
  // Sends a message without an answer.
  post(msg: Record<string, unknown>): void;
}

import { askedDialog, download, setHostLink, setHostResumed, setHostStatus } from "./host_link";
import type { FromSocket, ToSocket } from "./socket_relay";
import SocketWorker from "./socket_worker?worker&inline";

// Handlers for what the back end pushes: event batches and drop questions.
export interface Inbound {
  events(batch: Array<[string, unknown]>): void;
  drop(id: number, x: number, y: number): void;
}

interface WebKitHandler {
  postMessage(message: string): Promise<unknown>;
}

function webkitHandler(): WebKitHandler | undefined {
  return (window as any).webkit?.messageHandlers?.quillo;
}

// Whether the page runs inside the desktop window (which refuses reloads itself) rather than
// in a browser tab on the headless host.
export function inDesktopWindow(): boolean {
  return webkitHandler() !== undefined;
}

export function webkitTransport(handler: WebKitHandler): Transport {
  return {
    request(msg) {
      return handler.postMessage(JSON.stringify(msg)).then((reply) => (typeof reply === "string" ? JSON.parse(reply) : reply));
    },
    post(msg) {
      void handler.postMessage(JSON.stringify(msg)).catch(() => undefined);
    },
  };
}

// A binary frame from the headless host: bytes of one stream (terminal output), as the
// name's length (2 bytes, big-endian), the name, then the bytes. Null when malformed.
const nameDecoder = new TextDecoder();
export function streamPiece(frame: ArrayBuffer): [string, Uint8Array] | null {
  if (frame.byteLength < 2) return null;
  const length = new DataView(frame).getUint16(0);
  if (length === 0 || 2 + length > frame.byteLength) return null;
  return [nameDecoder.decode(new Uint8Array(frame, 2, length)), new Uint8Array(frame, 2 + length)];
}

// Hands on a batch of the socket's messages in order: each run of binary frames as one event
// batch, each text message by itself between them (so an exit event never overtakes the
// output before it).
export function handOn(
  messages: Array<string | ArrayBuffer>,
  events: (batch: Array<[string, unknown]>) => void,
  text: (message: string) => void,
): void {
  let pieces: Array<[string, unknown]> = [];
  for (const m of messages) {
    if (typeof m === "string") {
      if (pieces.length > 0) events(pieces);
      pieces = [];
      text(m);
      continue;
    }
    const piece = streamPiece(m);
    if (piece) pieces.push(piece);
  }
  if (pieces.length > 0) events(pieces);
}

const TOKEN_KEY = "quillo.token";

function pageToken(): string {
  const fromAddress = new URLSearchParams(window.location.search).get("token");
  if (fromAddress) {
    try {
      sessionStorage.setItem(TOKEN_KEY, fromAddress);
    } catch {
      // Storage may be unavailable; the address still has it.
    }
    return fromAddress;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

// Each load of the page names itself to the host, which tells a socket of this page coming
// back after a blip from a page loaded anew (whose arrival ends what the last one opened).
const pageId = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
// The error of a call that could not reach the host (matched by the page's texts).
export const linkLost = "connection to the back end lost";
const retryMs = 1000;

export function socketTransport(inbound: Inbound): Transport {
  const waiting = new Map<string, (answer: any) => void>();
  // Calls sent on the current socket: those fail when it closes; queued ones wait for the next.
  const sent = new Set<string>();
  const queued: Array<{ id?: string; text: string }> = [];
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  const token = pageToken();
  const socket = new SocketWorker();
  const tell = (msg: ToSocket) => socket.postMessage(msg);
  let open = false;
  let everOpen = false;
  let live = false;
  // No coming back: the page is going, another page took over, or the token is wrong.
  let stopped = false;
  // The page held the host and lost the link: until it has it again, calls fail at once and
  // posts are dropped, so nothing typed meanwhile arrives later out of its moment.
  let cut = false;

  const fail = (why: string) => {
    for (const id of sent) {
      const done = waiting.get(id);
      waiting.delete(id);
      done?.({ t: "ret", id, ok: false, e: why });
    }
    sent.clear();
  };
  const put = (m: { id?: string; text: string }) => {
    if (m.id !== undefined) sent.add(m.id);
    tell({ t: "send", text: m.text });
  };

  const received = (data: string) => {
    const msg = JSON.parse(data);
    switch (msg.t) {
      case "ret": {
        const done = waiting.get(String(msg.id));
        waiting.delete(String(msg.id));
        sent.delete(String(msg.id));
        done?.(msg);
        break;
      }
      case "ev":
        inbound.events(msg.b);
        break;
      case "live":
        live = true;
        cut = false;
        setHostResumed(msg.resumed === true);
        setHostStatus("ok");
        for (const m of queued.splice(0)) put(m);
        break;
      case "busy":
        setHostStatus("busy");
        break;
      case "taken":
      case "replaced":
        stopped = true;
        if (msg.t === "taken") setHostStatus("taken");
        break;
      case "dialog":
        askedDialog(msg);
        break;
      case "download":
        download(msg.id, msg.name);
        break;
      case "drop":
        inbound.drop(msg.id, msg.x, msg.y);
        break;
      case "reload":
        window.location.reload();
        break;
      case "nav":
        window.location.assign(msg.url);
        break;
    }
  };
  const closed = () => {
    const wasLive = live;
    open = false;
    live = false;
    fail(linkLost);
    if (stopped) return;
    if (wasLive) {
      cut = true;
      queued.splice(0);
      setHostStatus("lost");
    }
    if (!everOpen) {
      // A refused upgrade looks like any other failure: ask the host about the token.
      fetch(`/_quillo/ws?token=${encodeURIComponent(token)}`).then(
        (res) => {
          if (res.status === 403) {
            stopped = true;
            setHostStatus("needs-token");
          } else {
            setHostStatus("lost");
            setTimeout(connect, retryMs);
          }
        },
        () => {
          setHostStatus("lost");
          setTimeout(connect, retryMs);
        },
      );
      return;
    }
    everOpen = false;
    setTimeout(connect, retryMs);
  };
  socket.onmessage = (ev: MessageEvent<FromSocket>) => {
    const msg = ev.data;
    switch (msg.t) {
      case "open":
        open = true;
        everOpen = true;
        break;
      case "batch":
        tell({ t: "taken" });
        handOn(msg.messages, (batch) => inbound.events(batch), received);
        break;
      case "close":
        closed();
        break;
    }
  };
  const connect = () => {
    tell({ t: "open", url: `${scheme}://${window.location.host}/_quillo/ws?token=${encodeURIComponent(token)}&page=${pageId}` });
  };
  connect();
  // Going away closes the socket at once, so a reload is told apart from a blip without delay.
  window.addEventListener("pagehide", () => {
    stopped = true;
    tell({ t: "close" });
  });

  // Messages wait until the host says this page holds it; once the link is cut they fail.
  const send = (text: string, id?: string) => {
    if (live && open) {
      put({ id, text });
    } else if (!cut) {
      queued.push({ id, text });
    } else if (id !== undefined) {
      const done = waiting.get(id);
      waiting.delete(id);
      done?.({ t: "ret", id, ok: false, e: linkLost });
    }
  };
  setHostLink({
    post: (msg) => {
      // Taking over is the one message a page sends before it holds the host.
      if (msg.t === "take-over" && open) tell({ t: "send", text: JSON.stringify(msg) });
      else send(JSON.stringify(msg));
    },
    token: () => token,
  });
  return {
    request(msg) {
      return new Promise((resolve) => {
        waiting.set(String(msg.id), resolve);
        send(JSON.stringify(msg), String(msg.id));
      });
    },
    post(msg) {
      send(JSON.stringify(msg));
    },
  };
}

export function pickTransport(inbound: Inbound): Transport {
  const handler = webkitHandler();
  return handler ? webkitTransport(handler) : socketTransport(inbound);
}
