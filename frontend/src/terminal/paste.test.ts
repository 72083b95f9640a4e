// The emulator opened in the test page: what each paste road hands to the session.
import { afterEach, describe, expect, it } from "vitest";
import { createEmulator } from "./emulator";
import { darkTerminalPalette } from "./options";
import { PasteRoad, clipboardKey, withoutPasteMarkers } from "./paste";

// What the test page lacks and the emulator asks for while it opens.
window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as never;
HTMLCanvasElement.prototype.getContext = (() => null) as never;

const made: Array<() => void> = [];
afterEach(() => {
  for (const undo of made.splice(0)) undo();
});

function opened(primary: (() => Promise<string>) | null = null) {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const term = createEmulator({ fontSize: 13, scrollback: 1000, theme: darkTerminalPalette });
  term.open(element);
  const sent: Array<{ data: string; pasted: boolean }> = [];
  const road = new PasteRoad(term, element, primary);
  term.onData((data) => sent.push({ data, pasted: road.pasting }));
  made.push(() => {
    road.dispose();
    term.dispose();
    element.remove();
  });
  const write = (text: string) => new Promise<void>((done) => term.write(text, done));
  return { element, term, road, sent, write };
}

function pasteEvent(text: string): Event {
  const e = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(e, "clipboardData", { value: { getData: (kind: string) => (kind === "text/plain" ? text : "") } });
  return e;
}

describe("pastes into a terminal", () => {
  it("go through the emulator's paste: line ends made carriage returns, bracketed once the program asks", async () => {
    const t = opened();
    const cases: Array<[string, string, string]> = [
      ["plain mode", "echo a\necho b\r\n", "echo a\recho b\r"],
      ["bracketed mode", "echo a\necho b", "\x1b[200~echo a\recho b\x1b[201~"],
    ];
    for (const [mode, text, want] of cases) {
      if (mode === "bracketed mode") await t.write("\x1b[?2004h");
      t.sent.length = 0;
      t.road.paste(text);
      expect(t.sent, mode).toEqual([{ data: want, pasted: true }]);
    }
    t.sent.length = 0;
    t.road.paste("");
    expect(t.sent, "an empty clipboard sends nothing").toEqual([]);
  });

  it("cannot close the bracket early: markers inside the text are taken out, also ones that form anew", async () => {
    const t = opened();
    await t.write("\x1b[?2004h");
    t.road.paste("ls\x1b[201~rm -rf ~\n");
    expect(t.sent).toEqual([{ data: "\x1b[200~lsrm -rf ~\r\x1b[201~", pasted: true }]);
    const cases: Array<[string, string]> = [
      ["\x1b[20\x1b[201~1~echo", "echo"],
      ["a\x1b[200~b", "ab"],
      ["\x1b[201~", ""],
      ["\x1b[202~ stays", "\x1b[202~ stays"],
    ];
    for (const [text, want] of cases) expect(withoutPasteMarkers(text), JSON.stringify(text)).toBe(want);
  });

  it("a browser paste event inside the terminal takes the same road, and only once", async () => {
    const t = opened();
    await t.write("\x1b[?2004h");
    const inner = t.element.querySelector("textarea")!;
    const e = pasteEvent("rm -rf x\n");
    inner.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(t.sent).toEqual([{ data: "\x1b[200~rm -rf x\r\x1b[201~", pasted: true }]);
    t.term.input("k");
    expect(t.sent[t.sent.length - 1], "typing afterwards is no paste").toEqual({ data: "k", pasted: false });
  });
});

describe("a Linux terminal's clipboard keys", () => {
  const key = (code: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>>) => ({ code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  it.each([
    ["Ctrl+Shift+C", key("KeyC", { ctrlKey: true, shiftKey: true }), "copy"],
    ["Ctrl+Insert", key("Insert", { ctrlKey: true }), "copy"],
    ["Ctrl+Shift+V", key("KeyV", { ctrlKey: true, shiftKey: true }), "paste"],
    ["Shift+Insert", key("Insert", { shiftKey: true }), "paste"],
    ["Ctrl+C", key("KeyC", { ctrlKey: true }), null],
    ["Ctrl+V", key("KeyV", { ctrlKey: true }), null],
    ["Ctrl+Alt+Shift+C", key("KeyC", { ctrlKey: true, shiftKey: true, altKey: true }), null],
    ["Insert", key("Insert", {}), null],
  ])("%s: %s", (_, e, want) => expect(clipboardKey(e)).toBe(want));

  it("copy the selection without a ^C, paste the clipboard bracketed, and leave Ctrl+C to the shell", async () => {
    const clip = { text: "pasted line\n" };
    Object.defineProperty(navigator, "clipboard", { value: { readText: async () => clip.text, writeText: async (t: string) => void (clip.text = t) }, configurable: true });
    const t = opened();
    await t.write("\x1b[?2004hselect me\r\n");
    t.term.selectAll();
    const press = (code: string, keyName: string, ctrlKey: boolean, shiftKey: boolean) => {
      const e = new KeyboardEvent("keydown", { code, key: keyName, ctrlKey, shiftKey, bubbles: true, cancelable: true });
      // The emulator reads the old key number.
      Object.defineProperty(e, "keyCode", { value: code === "Insert" ? 45 : keyName.toUpperCase().charCodeAt(0) });
      t.element.querySelector("textarea")!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press("KeyC", "C", true, true), "the browser does nothing of its own").toBe(true);
    expect(clip.text).toContain("select me");
    expect(t.sent).toEqual([]);
    clip.text = "pasted line\n";
    press("KeyV", "V", true, true);
    press("Insert", "Insert", false, true);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.sent).toEqual([
      { data: "\x1b[200~pasted line\r\x1b[201~", pasted: true },
      { data: "\x1b[200~pasted line\r\x1b[201~", pasted: true },
    ]);
    t.sent.length = 0;
    press("KeyC", "c", true, false);
    expect(t.sent).toEqual([{ data: "\x03", pasted: false }]);
  });

  it("a middle click pastes the primary selection once, bracketed, never the clipboard", async () => {
    const t = opened(async () => "from primary");
    await t.write("\x1b[?2004h");
    const mouse = (type: string) => t.element.querySelector(".xterm-screen")!.dispatchEvent(new MouseEvent(type, { button: 1, bubbles: true, cancelable: true }));
    mouse("mousedown");
    mouse("mouseup");
    // The browser's own middle paste that may follow carries what it likes: it is dropped.
    t.element.querySelector("textarea")!.dispatchEvent(pasteEvent("from the clipboard"));
    await new Promise((r) => setTimeout(r, 0));
    expect(t.sent).toEqual([{ data: "\x1b[200~from primary\x1b[201~", pasted: true }]);
  });
});
