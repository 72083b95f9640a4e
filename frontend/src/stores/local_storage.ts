// Guarded local storage: the page keeps only view state there, under keys that begin with
// "varnel."; a read or write that fails (storage off, quota, bad JSON) gives the default.

export const storageKeys = {
  aiWidth: "varnel.aiWidth",
  dockHeight: "varnel.dockHeight",
  aiMode: "varnel.aiMode",
  sqlHistory: "varnel.sqlHistory",
  sftpPaths: "varnel.sftpPaths",
  restoreTabs: "varnel.restoreTabs",
  aiConvs: "varnel.aiConvs",
} as const;

export function readText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or off: the view state is simply not kept.
  }
}

export function readJSON(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJSON(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value));
}

// A whole number from decimal text, or null when the text is none.
export function parseWhole(text: string | null): number | null {
  if (text === null || !/^\s*-?\d+(\.\d+)?\s*$/.test(text)) return null;
  const n = Math.round(Number(text));
  return Number.isFinite(n) ? n : null;
}
