// Recognises the back end's changed-host-key error in a failed call's text. Pure.

export interface HostKeyMismatch {
  host: string;
  expected: string;
  got: string;
}

const mismatchPattern = /host key mismatch for (.+): expected (SHA256:\S+), got (SHA256:\S+)/;

export function parseHostKeyMismatch(errorText: string): HostKeyMismatch | null {
  const m = mismatchPattern.exec(errorText);
  return m ? { host: m[1], expected: m[2], got: m[3] } : null;
}
