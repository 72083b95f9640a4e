import { describe, expect, it } from "vitest";
import { DrawnOutput, ackEvery, type OutputTarget } from "./drawn_output";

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
  it("writes pieces that arrive together with one callback and acknowledges only what was drawn", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const out = new DrawnOutput(term, async (n) => void acks.push(n));
    out.push(bytes(3));
    out.push(bytes(4));
    await settle();
    expect(term.writes.map((w) => w.length)).toEqual([3, 4]);
    expect(acks).toEqual([]);
    term.draw();
    await settle();
    expect(acks).toEqual([7]);
  });

  it("acknowledges a long run as it is drawn, not only at its end", async () => {
    const term = new SlowEmulator();
    const acks: number[] = [];
    const out = new DrawnOutput(term, async (n) => void acks.push(n));
    // Ten pieces of a quarter of ackEvery arrive together: two and a half groups.
    const piece = ackEvery / 4;
    for (let i = 0; i < 10; i++) out.push(bytes(piece));
    await settle();
    expect(term.writes.length).toBe(10);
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
});
