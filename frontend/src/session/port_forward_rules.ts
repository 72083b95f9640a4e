// Reading the port-forward popover's fields into a tunnel request. Pure functions.

export type ForwardKind = "local" | "socks" | "remote";

// Leading decimal digits (after optional blanks and sign); null when not a port.
export function parsePort(text: string): number | null {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n < 1 || n > 65535 ? null : n;
}

export type ForwardRequest =
  | { kind: "local"; listen: string; remote: string }
  | { kind: "remote"; listen: string; local: string }
  | { kind: "socks"; listen: string };

// An error text key, or the request to send.
export function forwardRequest(kind: ForwardKind, portText: string, addressText: string): { error: string } | ForwardRequest {
  const port = parsePort(portText);
  if (port === null) return { error: "portfwd.errPort" };
  const address = addressText.trim();
  if (kind !== "socks" && address === "") return { error: "portfwd.errRemote" };
  switch (kind) {
    case "local":
      return { kind, listen: `127.0.0.1:${port}`, remote: address };
    case "remote":
      // The server listens on all its interfaces; the target is on this machine.
      return { kind, listen: `0.0.0.0:${port}`, local: address };
    case "socks":
      return { kind, listen: `127.0.0.1:${port}` };
  }
}

export interface TunnelLike {
  kind: string;
  listen: string;
  remote?: string;
}

// The tag and the address line of one tunnel row; `t` translates a text key.
export function tunnelRow(tunnel: TunnelLike, t: (key: string) => string): { tag: string; line: string } {
  const tag = tunnel.kind === "local" ? t("portfwd.localTag") : tunnel.kind === "remote" ? t("portfwd.remoteTag") : "SOCKS5";
  return { tag, line: `${tunnel.listen} → ${tunnel.remote ? tunnel.remote : t("portfwd.dynamic")}` };
}
