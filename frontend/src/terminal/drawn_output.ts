// The output road of one emulator (a terminal tab or an exec view). Pieces that arrive
// together are joined into writes of up to writeBytes: each write costs the emulator a parse
// round and a render request of its own, which for the host's small pieces cost more than
// the copy that joins them. The stream's bytes go through one streaming UTF-8 decoder and
// reach the emulator as text: a character whose bytes arrive in separate pieces is whole
// when written, so a joiner between emoji stays in what is copied and found (the emulator
// drops one whose bytes come in separate writes). What the emulator has taken is
// acknowledged to the back end, which stops reading the source while too much is undrawn,
// so output never piles up in the page or in the emulator. A long run gets a callback after
// every ackEvery bytes, not only after its last piece: acknowledged only at its end, the
// back end would resume just as the emulator ran dry. An acknowledgement leaves when the
// last one has come back, carrying everything drawn meanwhile, or at once when another
// ackEvery bytes have been drawn: its answer waits behind the page's own work, and the back
// end must not wait on that while the emulator runs dry. Page thread only; after dispose()
// nothing is written or sent.

export interface OutputTarget {
  write(data: string, done?: () => void): void;
}

// Well below the back end's low mark, so it resumes before the emulator has run dry; not
// much smaller, as each acknowledgement is a call whose answer costs the page thread tasks
// of its own while it draws.
export const ackEvery = 128 * 1024;

// The most one write carries: the size the emulator is fastest with, and well below ackEvery.
export const writeBytes = 64 * 1024;

export class DrawnOutput {
  private pending: Uint8Array[] = [];
  private drawn = 0;
  private inFlight = 0;
  private disposed = false;
  // One for the whole stream: a sequence cut by a piece border waits here for its end.
  private readonly decoder = new TextDecoder("utf-8");

  constructor(
    private readonly target: OutputTarget,
    private readonly ack: (bytes: number) => Promise<unknown>,
  ) {}

  push(bytes: Uint8Array): void {
    if (bytes.length === 0 || this.disposed) return;
    this.pending.push(bytes);
    if (this.pending.length === 1) queueMicrotask(() => this.flush());
  }

  // Writes what is waiting now; a line of our own (an exit notice) is written after it.
  flush(): void {
    const parts = this.pending;
    if (parts.length === 0 || this.disposed) return;
    this.pending = [];
    let group = 0;
    for (let i = 0; i < parts.length; ) {
      let end = i + 1;
      let size = parts[i].length;
      while (end < parts.length && size + parts[end].length <= writeBytes) size += parts[end++].length;
      const text = this.decoder.decode(end - i === 1 ? parts[i] : joined(parts, i, end, size), { stream: true });
      i = end;
      group += size;
      if (i < parts.length && group < ackEvery) {
        if (text !== "") this.target.write(text);
        continue;
      }
      const bytes = group;
      group = 0;
      this.target.write(text, () => this.drew(bytes));
    }
  }

  dispose(): void {
    this.disposed = true;
    this.pending = [];
  }

  private drew(bytes: number): void {
    this.drawn += bytes;
    if (this.inFlight === 0 || this.drawn >= ackEvery) void this.send();
  }

  private async send(): Promise<void> {
    if (this.disposed) return;
    const bytes = this.drawn;
    this.drawn = 0;
    this.inFlight++;
    await this.ack(bytes).catch(() => undefined);
    this.inFlight--;
    if (this.inFlight === 0 && this.drawn > 0) void this.send();
  }
}

function joined(parts: Uint8Array[], from: number, to: number, size: number): Uint8Array {
  const out = new Uint8Array(size);
  let at = 0;
  for (let i = from; i < to; i++) {
    out.set(parts[i], at);
    at += parts[i].length;
  }
  return out;
}
