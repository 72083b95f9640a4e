// The worker that holds the headless host's WebSocket (see socket_relay.ts).

import { relaySocket, type RelayScope, type RelaySocket } from "./socket_relay";

relaySocket(self as unknown as RelayScope, (url) => {
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  return ws as unknown as RelaySocket;
});
