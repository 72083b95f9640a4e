// The back end's error texts the page reacts to. A failed call rejects with the back end's
// text as it stands; screens recognise a condition only through these, so a changed text
// on either side shows up in one place and its test. Pure.

export const backendErrors = {
  // An open that needs a secret the store does not hold; its detail names which.
  secretRequired: "secret required",
  privateKeyDetail: "private key",
  // The known-hosts check: "host key mismatch for HOST: expected SHA256:…, got SHA256:…".
  hostKeyMismatch: /host key mismatch for (.+): expected (SHA256:\S+), got (SHA256:\S+)/,
} as const;

// What an open that failed for want of a secret asks for, or null for any other failure.
export function secretNeeded(errorText: string): "password" | "privateKey" | null {
  if (!errorText.includes(backendErrors.secretRequired)) return null;
  return errorText.includes(backendErrors.privateKeyDetail) ? "privateKey" : "password";
}

export interface HostKeyMismatch {
  host: string;
  expected: string;
  got: string;
}

export function parseHostKeyMismatch(errorText: string): HostKeyMismatch | null {
  const m = backendErrors.hostKeyMismatch.exec(errorText);
  return m ? { host: m[1], expected: m[2], got: m[3] } : null;
}
