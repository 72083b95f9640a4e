// The page's road to the back end: the WebKit message handler inside the desktop window,
// else the headless host's WebSocket. Page code above this file is the same on both.

export interface Transport {
  // Sends a message that gets an answer ({"t":"ret",...}); resolves with the answer.
  request(msg: Record<string, unknown>): Promise<any>;
  // Sends a message without an answer.
  post(msg: Record<string, unknown>): void;
}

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

export function socketTransport(inbound: Inbound): Transport {
  const waiting = new Map<string, (answer: any) => void>();
  const queued: string[] = [];
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  const ws = new WebSocket(`${scheme}://${window.location.host}/_quillo/ws?token=${encodeURIComponent(pageToken())}`);
  ws.addEventListener("open", () => {
    for (const m of queued.splice(0)) ws.send(m);
  });
  ws.addEventListener("message", (ev) => {
    const msg = JSON.parse(String(ev.data));
    switch (msg.t) {
      case "ret": {
        const done = waiting.get(String(msg.id));
        waiting.delete(String(msg.id));
        done?.(msg);
        break;
      }
      case "ev":
        inbound.events(msg.b);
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
  });
  ws.addEventListener("close", () => {
    for (const [id, done] of waiting) done({ t: "ret", id, ok: false, e: "connection to the back end lost" });
    waiting.clear();
  });
  const send = (text: string) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(text);
    else if (ws.readyState === WebSocket.CONNECTING) queued.push(text);
  };
  return {
    request(msg) {
      return new Promise((resolve) => {
        waiting.set(String(msg.id), resolve);
        send(JSON.stringify(msg));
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
