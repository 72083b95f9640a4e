import { describe, expect, it } from "vitest";
import { contrastText, hexToHsl, hslToHex, parseHex } from "./colour";
import { customPalette, themeVariables } from "./palette";

describe("hex and HSL", () => {
  it.each([
    ["#f80", "#ff8800"],
    ["F80", "#ff8800"],
    ["#7aa2f7", "#7aa2f7"],
    ["#000000", "#000000"],
    ["#ffffff", "#ffffff"],
    ["#808080", "#808080"],
    ["#ff0000", "#ff0000"],
    ["#00ff80", "#00ff80"],
    ["#ff00ff", "#ff00ff"],
    ["#102040", "#102040"],
  ])("%s round-trips to %s", (input, want) => {
    expect(hslToHex(hexToHsl(input)!)).toBe(want);
  });

  it.each(["", "#", "#ff", "#ffff", "#ggg", "#12345", "#1234567", "red"])("%j is no colour", (input) => {
    expect(parseHex(input)).toBeNull();
  });

  it("converts known values", () => {
    const hsl = hexToHsl("#102040")!;
    expect(hsl.h).toBeCloseTo(220, 9);
    expect(hsl.s).toBeCloseTo(0.6, 9);
    expect(hslToHex({ h: 220, s: 0.6, l: 0.6 })).toBe("#5c85d6");
    // Halves round upwards: 0.5 × 255 = 127.5.
    expect(hslToHex({ h: 0, s: 0, l: 0.5 })).toBe("#808080");
    expect(hslToHex({ h: 360, s: 1, l: 0.5 })).toBe("#ff0000");
  });

  it.each([
    ["#7aa2f7", "#ffffff"],
    ["#f1fa8c", "#1a1a22"],
    ["#ffffff", "#1a1a22"],
    ["#000000", "#ffffff"],
    ["#0e57f1", "#ffffff"],
  ])("contrast text on %s is %s", (colour, want) => {
    expect(contrastText(colour)).toBe(want);
  });
});

describe("custom palette", () => {
  it.each([
    ["#7aa2f7", "dark", "#7aa2f7", "#ffffff"],
    ["#7aa2f7", "light", "#0e57f1", "#ffffff"],
    ["#f1fa8c", "dark", "#f1fa8c", "#1a1a22"],
    ["#102040", "dark", "#5c85d6", "#ffffff"],
    ["#102040", "light", "#102040", "#ffffff"],
    ["#f80", "dark", "#ff8800", "#ffffff"],
    // Saturation is raised to at least 0.45.
    ["#808080", "dark", hslToHex({ h: 0, s: 0.45, l: 128 / 255 }), "#ffffff"],
  ] as const)("accent %s in %s mode is %s on %s", (given, mode, accent, contrast) => {
    const palette = customPalette(given, mode)!;
    expect(palette["--accent"]).toBe(accent);
    expect(palette["--accent-contrast"]).toBe(contrast);
  });

  it("derives the rest from the hue of the given colour", () => {
    const dark = customPalette("#102040", "dark")!;
    expect(dark["--bg"]).toBe(hslToHex({ h: 220, s: 0.15, l: 0.07 }));
    // Hover starts from the accent as written (#5c85d6), not from the unrounded HSL.
    const written = hexToHsl("#5c85d6")!;
    expect(dark["--accent-hover"]).toBe(hslToHex({ ...written, l: written.l + 0.08 }));
    expect(dark["--accent-soft"]).toBe(hslToHex({ h: 220, s: 0.6, l: 0.25 }) + "2e");
    expect(dark["--danger"]).toBe("#f47067");

    const light = customPalette("#102040", "light")!;
    expect(light["--bg-elev"]).toBe("#ffffff");
    expect(light["--accent-soft"]).toBe(hslToHex({ h: 220, s: 0.6, l: 0.55 }) + "1f");
    // The accent's lightness is 0.157, so hover stops at 0.3.
    expect(light["--accent-hover"]).toBe(hslToHex({ h: 220, s: 0.6, l: 0.3 }));
    expect(light["--ok"]).toBe("#1f9d61");

    // A very light dark-mode hover is capped at 0.85.
    expect(customPalette("#f0f0ff", "dark")!["--accent-hover"]).toBe(hslToHex({ h: 240, s: 1, l: 0.85 }));

    for (const palette of [dark, light]) {
      expect(Object.keys(palette).sort()).toEqual([...themeVariables].sort());
      for (const name of themeVariables) expect(palette[name], name).toMatch(/^#[0-9a-f]{6}([0-9a-f]{2})?$/);
    }
  });

  it("gives nothing for an accent that is no colour", () => {
    expect(customPalette("blue", "dark")).toBeNull();
  });
});
