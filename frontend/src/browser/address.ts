// The browser tab's address rules and its own history. Pure functions.

// Trimmed; a text with a scheme ("x://") stays, anything else gets "https://"; "" for blank.
export function normaliseAddress(text: string): string {
  const t = text.trim();
  if (t === "") return "";
  return /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(t) ? t : `https://${t}`;
}

// The tab title of an address: its host for IP addresses, else its first label (the second
// after "www"); null when the address cannot be read.
export function titleOf(address: string): string | null {
  let host: string;
  try {
    host = new URL(address).hostname;
  } catch {
    return null;
  }
  if (host === "") return null;
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(":")) return host.replace(/^\[|\]$/g, "");
  const labels = host.split(".");
  if (labels[0].toLowerCase() === "www" && labels.length > 1) return labels[1];
  return labels[0];
}

// Addresses that open in the system's browser.
export function opensOutside(address: string): boolean {
  return /^https?:\/\/./i.test(address);
}

export interface History {
  entries: string[];
  position: number; // -1 before the first address
}

export const emptyHistory: History = { entries: [], position: -1 };

export function pushAddress(h: History, address: string): History {
  const entries = [...h.entries.slice(0, h.position + 1), address];
  return { entries, position: entries.length - 1 };
}

export function step(h: History, by: -1 | 1): History {
  const position = h.position + by;
  if (position < 0 || position >= h.entries.length) return h;
  return { ...h, position };
}

export function current(h: History): string | null {
  return h.position >= 0 ? h.entries[h.position] : null;
}
