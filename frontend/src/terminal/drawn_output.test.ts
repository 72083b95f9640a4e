import { describe, expect, it } from "vitest";
import { DrawnOutput, ackEvery, writeBytes, type OutputTarget } from "./drawn_output";
import { createEmulator } from "./emulator";
import { darkTerminalPalette } from "./options";

window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as never;
HTMLCanvasElement.prototype.getContext = (() => null) as never;

// An emulator whose write callbacks run when the test says the frame was drawn.
class SlowEmulator implements OutputTarget {
  writes: Uint8Array[] = [];
  private callbacks: Array<() => void> = [];
  write(data: Uint8Array | string, done?: () => void): void {
    this.writes.push(typeof data === "string" ? new TextEncoder().encode(data) : data);
    if (done) this.callbacks.push(done);
  }
  draw(): void {
    for (const cb of this.callbacks.splice(0)) cb();
  }
  // Runs the first waiting callback only: the emulator is part way through a long run.
  drawOne(): void {
    this.callbacks.shift()?.();
  }
}

const bytes = (n: number) => new Uint8Array(n).fill(0x79);
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("DrawnOutput", () => {
  it("joins pieces that arrive together into one write and acknowledges only what was drawn", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const out = new DrawnOutput(term, async (n) => void acks.push(n));
    out.push(bytes(3));
    out.push(bytes(4));
    await settle();
    expect(term.writes.map((w) => w.length)).toEqual([7]);
    expect(acks).toEqual([]);
    term.draw();
    await settle();
    expect(acks).toEqual([7]);
  });

  it("keeps the bytes in order and never writes more than writeBytes at once, but for a piece larger on its own", async () => {
    const term = new SlowEmulator();
    const out = new DrawnOutput(term, async () => undefined);
    const sizes = [5120, writeBytes - 5120, 1, writeBytes + 1, 3, 5120];
    let next = 0;
    const sent: number[] = [];
    for (const n of sizes) {
      // Printable ASCII: one character a byte, so the write sizes are the byte counts.
      const piece = new Uint8Array(n).map(() => 0x20 + (next++ % 95));
      sent.push(...piece);
      out.push(piece);
    }
    await settle();
    expect(term.writes.map((w) => w.length)).toEqual([writeBytes, 1, writeBytes + 1, 5123]);
    expect(term.writes.flatMap((w) => [...w])).toEqual(sent);
  });

  it("acknowledges a long run as it is drawn, not only at its end", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const out = new DrawnOutput(term, async (n) => void acks.push(n));
    // Ten pieces of a quarter of ackEvery arrive together: two and a half groups, in writes
    // of two pieces each.
    const piece = ackEvery / 4;
    for (let i = 0; i < 10; i++) out.push(bytes(piece));
    await settle();
    expect(term.writes.length).toBe(5);
    term.drawOne();
    await settle();
    expect(acks).toEqual([ackEvery]);
    term.drawOne();
    term.drawOne();
    await settle();
    expect(acks.reduce((a, b) => a + b, 0)).toBe(10 * piece);
  });

  it("keeps one small acknowledgement in flight, carrying everything drawn meanwhile", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    let release = () => {};
    const out = new DrawnOutput(term, (n) => {
      acks.push(n);
      return new Promise<void>((r) => (release = r));
    });
    for (const n of [10, 20, 30]) {
      out.push(bytes(n));
      await settle();
      term.draw();
    }
    await settle();
    expect(acks).toEqual([10]);
    release();
    await settle();
    expect(acks).toEqual([10, 50]);
  });

  it("sends another at once when ackEvery more has been drawn, whatever is in flight", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const releases: Array<() => void> = [];
    const out = new DrawnOutput(term, (n) => {
      acks.push(n);
      return new Promise<void>((r) => releases.push(r));
    });
    for (const n of [10, ackEvery - 1, 1, ackEvery, 5]) {
      out.push(bytes(n));
      await settle();
      term.draw();
    }
    await settle();
    // The second crossed the size with the first unanswered; the last few bytes wait.
    expect(acks).toEqual([10, ackEvery, ackEvery]);
    for (const r of releases.splice(0)) r();
    await settle();
    expect(acks).toEqual([10, ackEvery, ackEvery, 5]);
  });

  it("a failed acknowledgement does not stop the next, and nothing is sent after dispose", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const out = new DrawnOutput(term, async (n) => {
      acks.push(n);
      if (acks.length === 1) throw new Error("socket gone");
    });
    out.push(bytes(5));
    await settle();
    term.draw();
    await settle();
    out.push(bytes(6));
    await settle();
    term.draw();
    await settle();
    expect(acks).toEqual([5, 6]);

    out.push(bytes(7));
    out.dispose();
    await settle();
    term.draw();
    await settle();
    expect(term.writes.length).toBe(2);
    expect(acks).toEqual([5, 6]);
  });

  it("flush writes waiting output before a line of our own", async () => {
    const term = new SlowEmulator();
    const out = new DrawnOutput(term, async () => undefined);
    out.push(bytes(2));
    out.flush();
    term.write("exit");
    await settle();
    expect(term.writes.map((w) => w.length)).toEqual([2, 4]);
  });

  it("copied text is the text the program wrote, whatever the piece borders", async () => {
    // A family emoji (joined by U+200D), a flag, CJK and an accent written as two code points.
    const line = "fam \u{1F468}\u200D\u{1F469}\u200D\u{1F467} flag \u{1F1E9}\u{1F1EA} 终端 e\u0301";
    const encoded = new TextEncoder().encode(line);
    const cuts: Array<[string, number, boolean]> = [
      ["one piece", encoded.length, false],
      ["one byte a piece", 1, false],
      ["three bytes a piece", 3, false],
      ["one byte a piece, arriving together", 1, true],
    ];
    for (const [name, size, together] of cuts) {
      const element = document.createElement("div");
      document.body.appendChild(element);
      const term = createEmulator({ fontSize: 13, scrollback: 100, theme: darkTerminalPalette });
      term.open(element);
      const drawn = new Promise<void>((done) => {
        const out = new DrawnOutput(term, async () => done());
        for (let i = 0; i < encoded.length; i += size) {
          out.push(encoded.slice(i, i + size));
          // Each piece in an event of its own, as the back end sends them, or all in one.
          if (!together) out.flush();
        }
      });
      await drawn;
      await new Promise<void>((r) => term.write("", r));
      term.selectAll();
      expect([name, term.getSelection().trimEnd()]).toEqual([name, line]);
      term.dispose();
      element.remove();
    }
    // Four emulators opened in the test page take a few seconds on a busy machine.
  }, 30_000);
});
