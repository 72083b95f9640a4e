// The page's theme variables and the palette computed from one accent colour. Pure functions.

import { contrastText, hexToHsl, hslToHex } from "./colour";

export const themeVariables = [
  "--bg",
  "--bg-elev",
  "--bg-elev-2",
  "--bg-elev-3",
  "--border",
  "--border-strong",
  "--text",
  "--text-dim",
  "--accent",
  "--accent-hover",
  "--accent-contrast",
  "--accent-soft",
  "--danger",
  "--warn",
  "--ok",
  "--term-bg",
  "--term-fg",
] as const;

export type ThemeVariable = (typeof themeVariables)[number];
export type Palette = Record<ThemeVariable, string>;
export type Mode = "dark" | "light";

// Null when the accent is not a hex colour.
export function customPalette(accentHex: string, mode: Mode): Palette | null {
  const given = hexToHsl(accentHex);
  if (!given) return null;
  const { h, s } = given;
  let l = given.l;
  if (mode === "light" && l > 0.6) l = 0.5;
  if (mode === "dark" && l < 0.45) l = 0.6;
  const accent = hslToHex({ h, s: Math.max(s, 0.45), l });

  // Hover is derived from the accent as written, so rounding to hex is part of it.
  const own = hexToHsl(accent)!;
  const hoverL = mode === "dark" ? Math.min(own.l + 0.08, 0.85) : Math.max(own.l - 0.08, 0.3);
  const hover = hslToHex({ h: own.h, s: own.s, l: hoverL });
  const softS = Math.max(s, 0.4);
  const at = (sat: number, light: number) => hslToHex({ h, s: sat, l: light });

  const shared = {
    "--accent": accent,
    "--accent-hover": hover,
    "--accent-contrast": contrastText(accent),
  };
  if (mode === "dark") {
    return {
      ...shared,
      "--bg": at(0.15, 0.07),
      "--bg-elev": at(0.14, 0.1),
      "--bg-elev-2": at(0.13, 0.14),
      "--bg-elev-3": at(0.12, 0.2),
      "--border": at(0.12, 0.2),
      "--border-strong": at(0.14, 0.3),
      "--text": at(0.2, 0.93),
      "--text-dim": at(0.14, 0.6),
      "--accent-soft": at(softS, 0.25) + "2e",
      "--danger": "#f47067",
      "--warn": "#e0af68",
      "--ok": "#3dd68c",
      "--term-bg": at(0.18, 0.06),
      "--term-fg": at(0.12, 0.9),
    };
  }
  return {
    ...shared,
    "--bg": at(0.3, 0.96),
    "--bg-elev": "#ffffff",
    "--bg-elev-2": at(0.28, 0.93),
    "--bg-elev-3": at(0.26, 0.88),
    "--border": at(0.24, 0.85),
    "--border-strong": at(0.22, 0.74),
    "--text": at(0.3, 0.12),
    "--text-dim": at(0.18, 0.4),
    "--accent-soft": at(softS, 0.55) + "1f",
    "--danger": "#d9483f",
    "--warn": "#b5812e",
    "--ok": "#1f9d61",
    "--term-bg": at(0.3, 0.96),
    "--term-fg": at(0.15, 0.18),
  };
}
