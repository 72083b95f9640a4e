// The flood the terminal benchmarks draw: terminal-like lines with colours, only lower-case
// letters, digits and escapes, so a typed "Q" and an end marker can be told apart from it.
// Self-contained, so a page can be given its source and build the same bytes.
export function floodBytes(total) {
  const out = new Uint8Array(total);
  const enc = new TextEncoder();
  let at = 0;
  for (let n = 0; at < total; n++) {
    const line = enc.encode(`\x1b[3${n % 8}mline ${n} ${"abcdefghijklmnopqrstuvwxyz0123456789".repeat(2)}\x1b[0m\r\n`);
    const take = Math.min(line.length, total - at);
    out.set(line.subarray(0, take), at);
    at += take;
  }
  return out;
}
