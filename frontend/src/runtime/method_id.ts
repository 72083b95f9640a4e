// The method-id rule, as the back end computes it: FNV-1a 32-bit of the qualified name.
export function fnv1a32(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function methodId(service: string, method: string): number {
  return fnv1a32(`quillo/internal/app.${service}.${method}`);
}
