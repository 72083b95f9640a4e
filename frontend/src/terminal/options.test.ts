import { describe, expect, it } from "vitest";
import {
  customTerminalPalette,
  darkTerminalPalette,
  lightTerminalPalette,
  terminalFontSize,
  terminalPalette,
  terminalPaletteFollowsSystem,
  terminalScrollback,
} from "./options";

describe("terminal options from settings", () => {
  it.each([
    [undefined, 13],
    [7, 13],
    [8, 8],
    [32, 32],
    [33, 13],
    [40, 13],
    [14.5, 13],
  ])("font size %s gives %s", (setting, want) => {
    expect(terminalFontSize(setting)).toBe(want);
  });

  it.each([
    [undefined, 10000],
    [50, 10000],
    [99, 10000],
    [100, 100],
    [250000, 250000],
  ])("scrollback %s gives %s", (setting, want) => {
    expect(terminalScrollback(setting)).toBe(want);
  });
});

describe("terminal palette choice", () => {
  const choice = (theme: string, customMode = "", customAccent = "") => ({ theme, customMode, customAccent });
  it.each([
    ["dark", false, darkTerminalPalette.background],
    ["light", false, lightTerminalPalette.background],
    ["system", true, lightTerminalPalette.background],
    ["system", false, darkTerminalPalette.background],
    ["", true, lightTerminalPalette.background],
    ["ocean", true, darkTerminalPalette.background],
  ])("theme %j with the system preferring light=%s", (theme, prefersLight, background) => {
    expect(terminalPalette(choice(theme), prefersLight).background).toBe(background);
  });

  it.each([
    [choice("system"), true],
    [choice(""), true],
    [choice("dark"), false],
    [choice("custom", "system"), true],
    [choice("custom", ""), true],
    [choice("custom", "light"), false],
  ])("%j follows the system: %s", (c, want) => {
    expect(terminalPaletteFollowsSystem(c)).toBe(want);
  });

  it("custom mode follows the system when it is not fixed", () => {
    expect(terminalPalette(choice("custom", "system", "#7aa2f7"), true).selectionForeground).toBe("#1a1a22");
    expect(terminalPalette(choice("custom", "bogus", "#7aa2f7"), false).selectionForeground).toBe("#ffffff");
  });
});

describe("custom terminal palette", () => {
  // Expected colours computed independently (Python colorsys). Accent #7aa2f7: h ≈ 220.8°, s ≈ 0.887, l ≈ 0.724.
  it("builds the dark palette from the accent", () => {
    const p = customTerminalPalette("#7aa2f7", "dark");
    expect(p.background).toBe("#0d0e12");
    expect(p.cursorAccent).toBe(p.background);
    expect(p.foreground).toBe("#e2e4e9");
    expect(p.cursor).toBe("#7aa2f7"); // lightness kept in dark mode
    expect(p.blue).toBe("#82a8f7");
    expect(p.brightBlue).toBe("#b2c9fa");
    expect(p.selectionBackground).toBe("#185ef159");
    expect(p.red).toBe(darkTerminalPalette.red);
    expect(p.black).toBe("#000000");
  });

  it("builds the light palette with capped saturation and the dark black", () => {
    const p = customTerminalPalette("#7aa2f7", "light");
    expect(p.background).toBe("#f2f4f8");
    expect(p.foreground).toBe("#272b35");
    expect(p.cursor).toBe("#0e57f1"); // lightness above 0.6 becomes 0.5
    expect(p.blue).toBe("#2b54ab");
    expect(p.brightBlue).toBe("#4773d1");
    expect(p.selectionBackground).toBe("#0d4ed84d");
    expect(p.selectionForeground).toBe("#1a1a22");
    expect(p.black).toBe("#1f1f1f");
    expect(p.brightWhite).toBe("#1f1f1f");
    expect(p.green).toBe(lightTerminalPalette.green);
  });

  it("raises a dark accent's lightness in dark mode and reads three-digit colours", () => {
    expect(customTerminalPalette("#036", "dark").cursor).toBe(customTerminalPalette("#003366", "dark").cursor);
    // #003366 has lightness 0.2, so the cursor takes 0.6 with saturation 1.
    expect(customTerminalPalette("#003366", "dark").cursor).toBe("#3399ff");
  });

  it("uses the default accent when the accent is no colour", () => {
    expect(customTerminalPalette("", "dark")).toEqual(customTerminalPalette("#7aa2f7", "dark"));
    expect(customTerminalPalette("nope", "light")).toEqual(customTerminalPalette("#7aa2f7", "light"));
  });
});
