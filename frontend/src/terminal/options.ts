// The terminal emulator's options and colours, derived from the settings view. Pure functions.

import { hexToHsl, hslToHex } from "../theme/colour";

export const terminalFontFamily = '"JetBrains Mono", Menlo, "Cascadia Code", "SF Mono", "DejaVu Sans Mono", monospace';

const defaultFontSize = 13;
const defaultScrollback = 10000;
const defaultAccent = "#7aa2f7";

export function terminalFontSize(setting: number | undefined | null): number {
  return typeof setting === "number" && Number.isInteger(setting) && setting >= 8 && setting <= 32 ? setting : defaultFontSize;
}

export function terminalScrollback(setting: number | undefined | null): number {
  return typeof setting === "number" && Number.isFinite(setting) && setting >= 100 ? Math.floor(setting) : defaultScrollback;
}

export interface TerminalPalette {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  selectionForeground: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

export const darkTerminalPalette: Readonly<TerminalPalette> = {
  background: "#0f0f14",
  foreground: "#e6e6ef",
  cursor: "#e6e6ef",
  cursorAccent: "#0f0f14",
  selectionBackground: "rgba(122, 162, 247, 0.30)",
  selectionForeground: "#ffffff",
  black: "#000000",
  red: "#ff5555",
  green: "#50fa7b",
  yellow: "#f1fa8c",
  blue: "#7aa2f7",
  magenta: "#ff79c6",
  cyan: "#8be9fd",
  white: "#bfbfbf",
  brightBlack: "#5c5c66",
  brightRed: "#ff6e67",
  brightGreen: "#5af78e",
  brightYellow: "#f4f99d",
  brightBlue: "#96b5fa",
  brightMagenta: "#ff92d0",
  brightCyan: "#9aedfe",
  brightWhite: "#e6e6e6",
};

export const lightTerminalPalette: Readonly<TerminalPalette> = {
  background: "#f2f2f5",
  foreground: "#26262e",
  cursor: "#26262e",
  cursorAccent: "#f2f2f5",
  selectionBackground: "rgba(61, 109, 224, 0.22)",
  selectionForeground: "#26262e",
  black: "#26262e",
  red: "#c2362e",
  green: "#187a4b",
  yellow: "#946320",
  blue: "#2d5cd0",
  magenta: "#8a2fa3",
  cyan: "#0e6678",
  white: "#5a5a66",
  brightBlack: "#5a5a66",
  brightRed: "#a52a24",
  brightGreen: "#126139",
  brightYellow: "#7a4f1a",
  brightBlue: "#2248a6",
  brightMagenta: "#73248f",
  brightCyan: "#0a5263",
  brightWhite: "#26262e",
};

export interface TerminalThemeChoice {
  theme: string;
  customAccent: string;
  customMode: string;
}

type Mode = "dark" | "light";

function fixedMode(customMode: string): Mode | null {
  return customMode === "light" || customMode === "dark" ? customMode : null;
}

// Whether a change of the system colour scheme changes the palette.
export function terminalPaletteFollowsSystem(choice: TerminalThemeChoice): boolean {
  if (choice.theme === "system" || choice.theme === "") return true;
  return choice.theme === "custom" && fixedMode(choice.customMode) === null;
}

export function terminalPalette(choice: TerminalThemeChoice, prefersLight: boolean): TerminalPalette {
  const system: Mode = prefersLight ? "light" : "dark";
  switch (choice.theme) {
    case "light":
      return { ...lightTerminalPalette };
    case "system":
    case "":
      return { ...(system === "light" ? lightTerminalPalette : darkTerminalPalette) };
    case "custom":
      return customTerminalPalette(choice.customAccent, fixedMode(choice.customMode) ?? system);
    default:
      return { ...darkTerminalPalette };
  }
}

// An accent that is not a hex colour counts as no accent, so the default one is used.
export function customTerminalPalette(accent: string, mode: Mode): TerminalPalette {
  const hsl = hexToHsl(accent) ?? hexToHsl(defaultAccent)!;
  const { h, s } = hsl;
  const c = Math.max(s, 0.45);
  const at = (sat: number, light: number) => hslToHex({ h, s: sat, l: light });
  let l = hsl.l;
  if (mode === "light" && l > 0.6) l = 0.5;
  if (mode === "dark" && l < 0.45) l = 0.6;
  const cursor = at(c, l);
  if (mode === "dark") {
    return {
      ...darkTerminalPalette,
      blue: at(c, 0.74),
      brightBlue: at(c, 0.84),
      background: at(0.18, 0.06),
      cursorAccent: at(0.18, 0.06),
      foreground: at(0.12, 0.9),
      cursor,
      selectionBackground: at(c, 0.52) + "59",
      selectionForeground: "#ffffff",
    };
  }
  const lc = Math.min(c, 0.6);
  return {
    ...lightTerminalPalette,
    black: "#1f1f1f",
    brightWhite: "#1f1f1f",
    blue: at(lc, 0.42),
    brightBlue: at(lc, 0.55),
    background: at(0.3, 0.96),
    cursorAccent: at(0.3, 0.96),
    foreground: at(0.15, 0.18),
    cursor,
    selectionBackground: at(c, 0.45) + "4d",
    selectionForeground: "#1a1a22",
  };
}
