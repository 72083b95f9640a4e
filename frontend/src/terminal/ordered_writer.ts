// Typed input to a back end whose calls may run in any order: only one write goes at a time,
// carrying what was typed meanwhile (at most maxWrite characters a call, so one call never
// waits long on a slow link), so keystrokes keep their order. A write that fails drops what
// is still waiting: input is never held back to arrive later out of its moment. Page thread
// only; stop() drops what is still waiting and ends the writer, drop() only the former.

// Characters per write call: a paste goes in pieces of this size.
export const maxWrite = 64 * 1024;

// What waiting text is rejected with when the writer drops it (not a back-end refusal).
export class WriteDropped extends Error {}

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
    if (!this.writing) this.dropWaiting("terminal closed");
  }

  // Forgets what waits to be written (the write under way still ends as it ends).
  drop(): void {
    this.dropWaiting("terminal disconnected");
  }

  private async drain(): Promise<void> {
    this.writing = true;
    while (this.typed !== "" && !this.stopped) {
      let cut = Math.min(this.typed.length, maxWrite);
      // Never between the two halves of a surrogate pair.
      if (cut < this.typed.length && /[\uD800-\uDBFF]/.test(this.typed[cut - 1])) cut--;
      const text = this.typed.slice(0, cut);
      this.typed = this.typed.slice(cut);
      // Waiters are answered once all they typed has gone.
      const waiters = this.typed === "" ? this.waiters.splice(0) : [];
      try {
        await this.write(text);
        for (const w of waiters) w.resolve();
      } catch (err) {
        for (const w of [...waiters, ...this.waiters.splice(0)]) w.reject(err);
        this.typed = "";
      }
    }
    this.writing = false;
    if (this.stopped) this.dropWaiting("terminal closed");
  }

  private dropWaiting(why: string): void {
    for (const w of this.waiters.splice(0)) w.reject(new WriteDropped(why));
    this.typed = "";
  }
}
