import { afterEach, describe, expect, it, vi } from "vitest";
import { call, callCancellable, setTransport } from "./calls";
import { deliverBatch, subscribe } from "./events";
import { answerDrop, dropTargetAt, installFileDropGuard } from "./window";
import { methodId } from "./method_id";
import { handOn, streamPiece, type Transport } from "./transport";
import { methodIds } from "../gen-test/method_ids";
import * as EchoAPI from "../gen-test/EchoAPI";
import { EchoItem } from "../gen-test/models";

// A transport that answers from a table and records what was sent.
function fakeTransport(answer: (msg: any) => any): Transport & { sent: any[] } {
  const sent: any[] = [];
  return {
    sent,
    request(msg) {
      sent.push(msg);
      return Promise.resolve(answer(msg));
    },
    post(msg) {
      sent.push(msg);
    },
  };
}

afterEach(() => setTransport(null));

describe("calls", () => {
  it("send the method number and positional arguments and settle with the answer", async () => {
    const t = fakeTransport((m) => (m.a[0] === "bad" ? { t: "ret", id: m.id, ok: false, e: 'not found: "x"' } : { t: "ret", id: m.id, ok: true, r: m.a[0] }));
    setTransport(t);
    await expect(call(7, ["hi"])).resolves.toBe("hi");
    await expect(call(7, ["bad"])).rejects.toBe('not found: "x"');
    expect(t.sent[0]).toMatchObject({ t: "call", m: 7, a: ["hi"] });
    expect(t.sent[0].id).not.toBe(t.sent[1].id);
  });

  it("cancel rejects at once, tells the back end and ignores the late answer", async () => {
    let release!: (v: any) => void;
    const t: Transport & { sent: any[] } = {
      sent: [],
      request(msg) {
        this.sent.push(msg);
        return new Promise((r) => (release = () => r({ t: "ret", id: msg.id, ok: true, r: 1 })));
      },
      post(msg) {
        this.sent.push(msg);
      },
    };
    setTransport(t);
    const c = callCancellable(1, []);
    c.cancel();
    await expect(c.promise).rejects.toBe("call cancelled");
    release(undefined);
    expect(t.sent[1]).toEqual({ t: "cancel", id: c.id });
  });

  it("generated call functions use the back end's ids and convert results", async () => {
    expect(methodId("SettingsAPI", "Get")).toBe(0x0dc2b56a);
    for (const [name, id] of Object.entries(methodIds)) {
      const [service, method] = name.split(".");
      expect(id).toBe(methodId(service, method));
    }
    setTransport(fakeTransport((m) => ({ t: "ret", id: m.id, ok: true, r: m.m === methodIds["EchoAPI.Nothing"] ? null : [{ id: "a", children: null }] })));
    await expect(EchoAPI.Nothing()).resolves.toEqual([]);
    const items = await EchoAPI.List(1);
    expect(items[0]).toBeInstanceOf(EchoItem);
    expect(items[0].children).toEqual([]);
    await expect(EchoAPI.Fail("x")).resolves.toBeUndefined();
  });
});

describe("models", () => {
  it("default what the back end always writes and leave optional members absent", () => {
    const item = EchoItem.createFrom({ id: "x" });
    expect(item).toMatchObject({ id: "x", count: 0, children: [], byName: {}, parent: null, createdAt: "0001-01-01T00:00:00.000Z" });
    expect("tags" in item).toBe(false);
    expect("flag" in item).toBe(false);
  });

  it("convert nested records, lists and maps, from objects or JSON text", () => {
    const item = EchoItem.createFrom(JSON.stringify({ children: [{ name: "c" }], byName: { k: { size: 2 } }, parent: { name: "p" }, tags: null }));
    expect(item.children[0]).toMatchObject({ name: "c", size: 0 });
    expect(item.byName.k).toMatchObject({ name: "", size: 2 });
    expect(item.parent).toMatchObject({ name: "p" });
    expect(item.tags).toEqual([]);
    expect(EchoItem.createFrom({ byName: null, parent: null })).toMatchObject({ byName: {}, parent: null });
  });
});

describe("events", () => {
  it("run every handler of the exact name in order; a throwing one is logged", () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const offA = subscribe("term:a:b:output", (d) => a.push(d));
    const offThrow = subscribe("term:a:b:output", () => {
      throw new Error("boom");
    });
    const offB = subscribe("term:a:b:output", (d) => b.push(d));
    deliverBatch([["term:a:b:output", "x"], ["term:a:output", "other"], ["nobody", 1], ["term:a:b:output", null]]);
    expect(a).toEqual(["x", null]);
    expect(b).toEqual(["x", null]);
    expect(err).toHaveBeenCalledTimes(2);
    offA();
    deliverBatch([["term:a:b:output", "y"]]);
    expect(a).toEqual(["x", null]);
    expect(b).toEqual(["x", null, "y"]);
    offThrow();
    offB();
    err.mockRestore();
  });
});

describe("binary frames", () => {
  const frame = (head: number[], rest: string) => new Uint8Array([...head, ...new TextEncoder().encode(rest)]).buffer;
  it("carry a stream's name and its bytes", () => {
    const [name, bytes] = streamPiece(frame([0, 13], "term:a:output\x00\xff\r\n"))!;
    expect(name).toBe("term:a:output");
    expect([...bytes]).toEqual([0, 0xc3, 0xbf, 13, 10]);
    expect(streamPiece(frame([0, 2], "ab"))![1].length).toBe(0);
  });
  it("that are cut short or name nothing are dropped", () => {
    for (const f of [new ArrayBuffer(0), new Uint8Array([0]).buffer, frame([0, 9], "short"), frame([0, 0], "x")]) {
      expect(streamPiece(f)).toBeNull();
    }
  });
  it("are handed on in order with the text messages between them", () => {
    const seen: string[] = [];
    const decode = (b: unknown) => new TextDecoder().decode(b as Uint8Array);
    handOn(
      [frame([0, 1], "aone"), frame([0, 1], "atwo"), '{"t":"ev"}', frame([0, 0], "bad"), '{"t":"ret"}', frame([0, 1], "bthree")],
      (batch) => seen.push(batch.map(([name, bytes]) => `${name}:${decode(bytes)}`).join(",")),
      (text) => seen.push(text),
    );
    expect(seen).toEqual(["a:one,a:two", '{"t":"ev"}', '{"t":"ret"}', "b:three"]);
  });
});

describe("drops", () => {
  it("name the nearest element marked as a drop target", () => {
    document.body.innerHTML = '<div data-file-drop-target="sftp" id="panel"><span id="inner">x</span></div><p id="other">y</p>';
    const at = (id: string) => ((document as any).elementFromPoint = () => document.getElementById(id));
    at("inner");
    expect(dropTargetAt(1, 1)).toEqual({ "data-file-drop-target": "sftp", id: "panel" });
    at("other");
    expect(dropTargetAt(1, 1)).toBeNull();
  });

  it("mark the target under files while they hover, and no longer once they leave or land", () => {
    const doc = document.implementation.createHTMLDocument();
    doc.body.innerHTML = '<div data-file-drop-target="sftp" id="panel"><span id="inner">x</span></div><p id="other">y</p>';
    installFileDropGuard(doc);
    const drag = (type: string, id: string | null, types = ["Files"], related: Element | null = null) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(e, "dataTransfer", { value: { types } });
      Object.defineProperty(e, "relatedTarget", { value: related });
      (id ? doc.getElementById(id)! : doc.body).dispatchEvent(e);
      return e.defaultPrevented;
    };
    const marked = () => Array.from(doc.querySelectorAll("[data-drop-hover]")).map((el) => el.id);
    expect(drag("dragover", "inner")).toBe(true);
    expect(marked()).toEqual(["panel"]);
    drag("dragover", "other");
    expect(marked(), "off the target").toEqual([]);
    drag("dragover", "inner", ["text/plain"]);
    expect(marked(), "text being dragged is not files").toEqual([]);
    drag("dragover", "inner");
    drag("dragleave", "inner", ["Files"], doc.getElementById("other"));
    expect(marked(), "moving within the page").toEqual(["panel"]);
    drag("dragleave", "inner");
    expect(marked(), "leaving the page").toEqual([]);
    drag("dragover", "inner");
    (document as any).elementFromPoint = () => doc.getElementById("inner");
    answerDrop(1, 1, 1);
    expect(marked(), "the host took the drop").toEqual([]);
  });
});
