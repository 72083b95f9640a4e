// The emulator opened in the test page: what each paste road hands to the session.
import { afterEach, describe, expect, it } from "vitest";
import { createEmulator } from "./emulator";
import { darkTerminalPalette } from "./options";
import { PasteRoad, withoutPasteMarkers } from "./paste";

// What the test page lacks and the emulator asks for while it opens.
window.matchMedia ??= (() => ({ matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} })) as never;
HTMLCanvasElement.prototype.getContext = (() => null) as never;

const made: Array<() => void> = [];
afterEach(() => {
  for (const undo of made.splice(0)) undo();
});

function opened() {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const term = createEmulator({ fontSize: 13, scrollback: 1000, theme: darkTerminalPalette });
  term.open(element);
  const sent: Array<{ data: string; pasted: boolean }> = [];
  const road = new PasteRoad(term, element);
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
