// Typed input to a back end whose calls may run in any order: only one write goes at a time,
// carrying everything typed meanwhile, so keystrokes keep their order. Page thread only;
// stop() drops what is still waiting.

export class OrderedWriter {
  private typed = "";
  private waiters: Array<{ resolve(): void; reject(err: unknown): void }> = [];
  private writing = false;
  private stopped = false;

  constructor(private readonly write: (text: string) => Promise<unknown>) {}

  // Resolves once the text has been written, or rejects with the write's error; a caller
  // that does not wait may drop the promise.
  send(text: string): Promise<void> {
    // Nothing to write: no write would ever answer a waiter for it.
    if (text === "") return Promise.resolve();
    this.typed += text;
    const done = new Promise<void>((resolve, reject) => this.waiters.push({ resolve, reject }));
    done.catch(() => undefined);
    if (!this.writing) void this.drain();
    return done;
  }

  stop(): void {
    this.stopped = true;
    if (!this.writing) this.dropWaiting();
  }

  private async drain(): Promise<void> {
    this.writing = true;
    while (this.typed !== "" && !this.stopped) {
      const text = this.typed;
      const waiters = this.waiters.splice(0);
      this.typed = "";
      try {
        await this.write(text);
        for (const w of waiters) w.resolve();
      } catch (err) {
        for (const w of waiters) w.reject(err);
      }
    }
    this.writing = false;
    if (this.stopped) this.dropWaiting();
  }

  private dropWaiting(): void {
    for (const w of this.waiters.splice(0)) w.reject("terminal closed");
    this.typed = "";
  }
}
