// Typed input to a back end whose calls may run in any order: only one write goes at a time,
// carrying everything typed meanwhile, so keystrokes keep their order. Page thread only;
// stop() drops what is still waiting.

export class OrderedWriter {
  private typed = "";
  private writing = false;
  private stopped = false;

  constructor(private readonly write: (text: string) => Promise<unknown>) {}

  send(text: string): void {
    this.typed += text;
    if (!this.writing) void this.drain();
  }

  stop(): void {
    this.stopped = true;
  }

  private async drain(): Promise<void> {
    this.writing = true;
    while (this.typed !== "" && !this.stopped) {
      const text = this.typed;
      this.typed = "";
      await this.write(text).catch(() => undefined);
    }
    this.writing = false;
  }
}
