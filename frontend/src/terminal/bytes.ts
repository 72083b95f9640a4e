// Decoding of the pieces that carry terminal output: base64 texts from the desktop window,
// bytes from the headless host's binary frames. Pure functions.

// Standard base64 with padding to bytes; null when the text is not base64.
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array | null {
  if (fromBase64) {
    try {
      return fromBase64(text);
    } catch {
      return null;
    }
  }
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// A stream piece's bytes, whichever form it came in; empty when the text is not base64.
export function pieceBytes(piece: string | Uint8Array): Uint8Array {
  return typeof piece === "string" ? (decodeBase64(piece) ?? new Uint8Array(0)) : piece;
}

// Whether an event's data is a stream piece.
export function isPiece(data: unknown): data is string | Uint8Array {
  return typeof data === "string" || data instanceof Uint8Array;
}

const utf8 = new TextDecoder("utf-8");

// The last `units` UTF-16 code units of the bytes decoded as UTF-8, each call on its own (a
// character split between calls becomes replacement characters). Only the end of a long
// piece is decoded: 4 bytes per code unit, plus one broken character at the cut, is enough.
export function decodedTail(bytes: Uint8Array, units: number): string {
  const window = units * 4 + 4;
  const cut = bytes.length > window;
  const text = utf8.decode(cut ? bytes.subarray(bytes.length - window) : bytes);
  return text.length > units ? text.slice(text.length - units) : text;
}
