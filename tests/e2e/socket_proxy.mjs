// A loopback proxy in front of quillo-serve through which a test watches and steers the
// page's socket. The page holds its socket in a worker, where Playwright's routeWebSocket
// cannot reach, so the socket is routed here, on the network, instead. A route handler gets
// one object per page socket, shaped like Playwright's WebSocketRoute in the parts the
// tests use: connectToServer() (returning the server side: send, close), onMessage(handler)
// for what the page sends, and send() to the page. Without a handler, or until a handler's
// socket is connected to the server and has no onMessage of its own, messages pass as they
// are.
import http from "node:http";
import { createRequire } from "node:module";

const require = createRequire(new URL("../../frontend/package.json", import.meta.url));
const { WebSocket, WebSocketServer } = require("ws");

const proxies = new WeakMap();

// The one proxy of `serve` (one origin, so a test file's pages share their storage).
export async function socketProxy(serve) {
  if (!proxies.has(serve)) proxies.set(serve, start(serve));
  return proxies.get(serve);
}

async function start(serve) {
  const target = new URL(serve.origin);
  let handler = null;
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, host: target.host };
    if (headers.origin) headers.origin = target.origin;
    const up = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  server.on("upgrade", (req, sock, head) => {
    wss.handleUpgrade(req, sock, head, (pageSocket) => relay(pageSocket, `ws://${target.host}${req.url}`, target.origin, handler));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  server.unref();
  const address = new URL(serve.address);
  address.port = String(server.address().port);
  return {
    address: address.toString(),
    // Routes the page sockets opened from now on through `next` (null: plain passing).
    route(next) {
      handler = next;
    },
  };
}

function relay(pageSocket, url, origin, handler) {
  let upstream = null;
  let onPage = null;
  const waiting = [];
  const toServer = (data, binary) => {
    if (!upstream) return;
    if (upstream.readyState === WebSocket.OPEN) upstream.send(data, { binary });
    else waiting.push([data, binary]);
  };
  const serverSide = {
    send: (text) => toServer(text, false),
    close: () => {
      upstream?.close();
      pageSocket.close();
    },
  };
  const route = {
    connectToServer() {
      upstream = new WebSocket(url, { origin, perMessageDeflate: false });
      upstream.on("open", () => {
        for (const [data, binary] of waiting.splice(0)) upstream.send(data, { binary });
      });
      upstream.on("message", (data, binary) => pageSocket.send(data, { binary }));
      upstream.on("close", () => pageSocket.close());
      upstream.on("error", () => pageSocket.close());
      return serverSide;
    },
    onMessage(fn) {
      onPage = fn;
    },
    send: (text) => pageSocket.send(text),
    close: () => pageSocket.close(),
  };
  pageSocket.on("message", (data, binary) => {
    if (onPage) onPage(binary ? data : data.toString());
    else toServer(data, binary);
  });
  pageSocket.on("close", () => upstream?.close());
  if (handler) handler(route);
  else route.connectToServer();
}
