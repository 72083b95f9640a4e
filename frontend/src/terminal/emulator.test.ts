// @vitest-environment node
// The emulator is made without opening it, so no page is needed.
import { describe, expect, it } from "vitest";
import { applyLook, createEmulator } from "./emulator";
import { darkTerminalPalette, lightTerminalPalette } from "./options";

const look = { fontSize: 13, scrollback: 10000, theme: darkTerminalPalette };

describe("the page's terminal emulator", () => {
  it("counts wide characters as two cells and takes the look it is given", () => {
    const term = createEmulator({ ...look, scrollback: 2500 });
    expect(term.unicode.activeVersion).toBe("11");
    expect([term.options.fontSize, term.options.scrollback]).toEqual([13, 2500]);
    term.dispose();
  });

  it("a look change sets each part that differs and asks for a refit only when the font size changed", () => {
    const cases: Array<[string, Parameters<typeof applyLook>[1], boolean, { fontSize: number; scrollback: number }]> = [
      ["scrollback alone", { scrollback: 500 }, false, { fontSize: 13, scrollback: 500 }],
      ["same font size", { fontSize: 13, scrollback: 10000 }, false, { fontSize: 13, scrollback: 10000 }],
      ["font size", { fontSize: 16 }, true, { fontSize: 16, scrollback: 10000 }],
      ["theme alone", { theme: lightTerminalPalette }, false, { fontSize: 13, scrollback: 10000 }],
    ];
    for (const [name, change, refit, want] of cases) {
      const term = createEmulator(look);
      expect(applyLook(term, change), name).toBe(refit);
      expect({ fontSize: term.options.fontSize, scrollback: term.options.scrollback }, name).toEqual(want);
      if (change.theme) expect(term.options.theme?.background, name).toBe(lightTerminalPalette.background);
      term.dispose();
    }
  });
});
