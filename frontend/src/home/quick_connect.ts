// Parsing of the one-line quick-connect target ("user@host:port") on the home screen.

export interface QuickTarget {
  user: string;
  host: string;
  port: number;
}

const defaultPort = 22;
const defaultUser = "root";

// Returns null when the text names no host. Hosts with several colons (IPv6) or a leading
// "[" are passed on whole with the default port, since splitting them would guess.
export function parseQuickTarget(text: string): QuickTarget | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;

  let user = "";
  let hostPart = trimmed;
  const at = trimmed.lastIndexOf("@");
  if (at > 0) {
    user = trimmed.slice(0, at);
    hostPart = trimmed.slice(at + 1);
  }

  let host = hostPart;
  let port = defaultPort;
  const colon = hostPart.indexOf(":");
  if (colon >= 0 && colon === hostPart.lastIndexOf(":") && !hostPart.startsWith("[")) {
    const portText = hostPart.slice(colon + 1);
    if (/^[0-9]+$/.test(portText)) {
      const n = Number(portText);
      if (n > 0 && n < 65536) {
        port = n;
        host = hostPart.slice(0, colon);
      }
    }
  }

  if (host === "") return null;
  return { user: user === "" ? defaultUser : user, host, port };
}
