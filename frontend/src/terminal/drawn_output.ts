// The output road of one emulator (a terminal tab or an exec view). Pieces that arrive
// together are written one after another as they are (joining them into one copy cost the
// page more than the emulator's own work per write). What the emulator has taken is
// acknowledged to the back end, which stops reading the source while too much is undrawn,
// so output never piles up in the page or in the emulator. A long run gets a callback after
// every ackEvery bytes, not only after its last piece: acknowledged only at its end, the
// back end would resume just as the emulator ran dry. An acknowledgement leaves when the
// last one has come back, carrying everything drawn meanwhile, or at once when another
// ackEvery bytes have been drawn: its answer waits behind the page's own work, and the back
// end must not wait on that while the emulator runs dry. Page thread only; after dispose()
// nothing is written or sent.

export interface OutputTarget {
  write(data: Uint8Array | string, done?: () => void): void;
}

// Well below the back end's low mark, so it resumes before the emulator has run dry; not
// much smaller, as each acknowledgement is a call whose answer costs the page thread tasks
// of its own while it draws.
export const ackEvery = 128 * 1024;

export class DrawnOutput {
  private pending: Uint8Array[] = [];
  private drawn = 0;
  private inFlight = 0;
  private disposed = false;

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
    let size = 0;
    const last = parts.length - 1;
    for (let i = 0; i <= last; i++) {
      size += parts[i].length;
      if (i < last && size < ackEvery) {
        this.target.write(parts[i]);
        continue;
      }
      const group = size;
      size = 0;
      this.target.write(parts[i], () => this.drew(group));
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
