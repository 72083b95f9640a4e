// The page draws its icons as SVG (ui/icons.tsx). A symbol or emoji character shows as an
// empty box where the installed fonts lack it, so none may appear in the page's code or texts.
import { describe, expect, it } from "vitest";

// Technical symbols, enclosed letters, shapes, dingbats, arrow and symbol supplements,
// private use, the full-width plus and the emoji planes. The four plain arrows (←↑→↓) stay allowed:
// they are text inside sentences ("a → b") and every text font carries them.
const iconLike = /[\u2194-\u21ff\u22ee\u2300-\u23ff\u2460-\u24ff\u25a0-\u27bf\u27c0-\u27ff\u2900-\u297f\u2b00-\u2bff\ue000-\uf8ff\uff0b\u{1f000}-\u{1ffff}]/u;

// Every source file of the page except the tests, as text.
const sources = import.meta.glob(["../**/*.{ts,tsx,css}", "!../**/*.test.{ts,tsx}", "!../gen*/**"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;

// Comments may name characters; code and texts may not.
const withoutComments = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");

describe("page glyphs", () => {
  it("the pattern catches the marks the page once drew with fonts and lets text through", () => {
    for (const mark of ["📁", "📂", "⟳", "↻", "⤓", "⇪", "⌂", "⌗", "⌕", "ⓘ", "☰", "■", "▶", "▸", "▾", "▴", "✕", "✎", "✚", "★", "☆", "◌", "⋮", "⛁", "▤", "▦", "✓", "⚠", "＋", "⟩", "\ue0a0"]) {
      expect(iconLike.test(mark), mark).toBe(true);
    }
    for (const text of ["a → b", "↓ 1 KB · ↑ 2 KB", "保存并连接", "…", "“quoted”", "—", "••••"]) {
      expect(iconLike.test(text), text).toBe(false);
    }
  });

  it("no source file of the page draws a symbol character", () => {
    const found: string[] = [];
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    for (const [file, text] of Object.entries(sources)) {
      withoutComments(text)
        .split("\n")
        .forEach((line, i) => {
          const m = iconLike.exec(line);
          if (m) found.push(`${file}:${i + 1}: ${m[0]}`);
        });
    }
    expect(found).toEqual([]);
  });
});
