import { describe, expect, it } from "vitest";
import { OrderedWriter, maxWrite } from "./ordered_writer";

// A write the test finishes by hand, to hold one open while more is typed.
function held() {
  const writes: string[] = [];
  const finish: Array<() => void> = [];
  const writer = new OrderedWriter((text) => {
    writes.push(text);
    return new Promise<void>((resolve) => finish.push(resolve));
  });
  return { writer, writes, finish };
}

const settled = (p: Promise<void>) => Promise.race([p.then(() => "resolved", () => "rejected"), new Promise((r) => setTimeout(() => r("pending"), 20))]);

describe("ordered terminal writes", () => {
  it("text typed during a write goes as one later write, in order", async () => {
    const { writer, writes, finish } = held();
    const first = writer.send("a");
    const second = writer.send("b");
    const third = writer.send("c");
    expect(writes).toEqual(["a"]);
    finish[0]();
    await first;
    await Promise.resolve();
    expect(writes).toEqual(["a", "bc"]);
    finish[1]();
    expect([await settled(second), await settled(third)]).toEqual(["resolved", "resolved"]);
  });

  it("empty text resolves at once, idle or mid-write", async () => {
    const { writer, writes, finish } = held();
    expect(await settled(writer.send(""))).toBe("resolved");
    const first = writer.send("ls\r");
    expect(await settled(writer.send(""))).toBe("resolved");
    finish[0]();
    await first;
    expect(writes).toEqual(["ls\r"]);
  });

  it("stop rejects what waits and writes nothing more", async () => {
    const { writer, writes, finish } = held();
    const first = writer.send("a");
    const waiting = writer.send("b");
    writer.stop();
    finish[0]();
    await first;
    expect(await settled(waiting)).toBe("rejected");
    expect(writes).toEqual(["a"]);
  });

  it("a long paste goes in pieces of at most maxWrite, in order, never splitting a character", async () => {
    const writes: string[] = [];
    const writer = new OrderedWriter(async (text) => void writes.push(text));
    const paste = "x".repeat(maxWrite - 1) + "😀" + "y".repeat(maxWrite);
    await writer.send(paste);
    expect(writes.join("")).toBe(paste);
    expect(writes.every((w) => w.length <= maxWrite)).toBe(true);
    expect(writes[0].endsWith("x")).toBe(true);  // the emoji went whole into the next piece
  });

  it("a refused write drops what waits behind it instead of sending it later", async () => {
    const writes: string[] = [];
    const failing = new OrderedWriter((text) => {
      writes.push(text);
      return Promise.reject(new Error("the server is not taking input (0 of 1 bytes sent)"));
    });
    const first = failing.send("a".repeat(maxWrite + 10));
    const later = failing.send("b");
    expect([await settled(first), await settled(later)]).toEqual(["rejected", "rejected"]);
    expect(writes).toHaveLength(1);
  });

  it("drop forgets what waits but keeps the writer working", async () => {
    const { writer, writes, finish } = held();
    const first = writer.send("a");
    const waiting = writer.send("b");
    writer.drop();
    finish[0]();
    await first;
    expect(await settled(waiting)).toBe("rejected");
    const after = writer.send("c");
    await Promise.resolve();
    finish[1]?.();
    expect(await settled(after)).toBe("resolved");
    expect(writes).toEqual(["a", "c"]);
  });
});
