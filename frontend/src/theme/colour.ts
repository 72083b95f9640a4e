// Colour arithmetic shared by the page palette and the terminal colours. Pure functions.

export interface Hsl {
  h: number; // degrees, 0 to 360
  s: number; // 0 to 1
  l: number; // 0 to 1
}

export interface Rgb {
  r: number; // 0 to 1
  g: number;
  b: number;
}

// Accepts "#rgb", "#rrggbb" and the same without "#"; anything else is null.
export function parseHex(text: string): Rgb | null {
  let digits = text.trim();
  if (digits.startsWith("#")) digits = digits.slice(1);
  if (/^[0-9a-fA-F]{3}$/.test(digits)) {
    digits = [...digits].map((d) => d + d).join("");
  }
  if (!/^[0-9a-fA-F]{6}$/.test(digits)) return null;
  const channel = (i: number) => parseInt(digits.slice(i, i + 2), 16) / 255;
  return { r: channel(0), g: channel(2), b: channel(4) };
}

export function rgbToHsl({ r, g, b }: Rgb): Hsl {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return { h: 0, s: 0, l };
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h: number;
  if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return { h: h * 60, s, l };
}

export function hexToHsl(text: string): Hsl | null {
  const rgb = parseHex(text);
  return rgb ? rgbToHsl(rgb) : null;
}

export function hslToRgb({ h, s, l }: Hsl): Rgb {
  const hue = ((h % 360) + 360) % 360;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1));
  const m = l - c / 2;
  let r = 0;
  let g = 0;
  let b = 0;
  if (hue < 60) [r, g, b] = [c, x, 0];
  else if (hue < 120) [r, g, b] = [x, c, 0];
  else if (hue < 180) [r, g, b] = [0, c, x];
  else if (hue < 240) [r, g, b] = [0, x, c];
  else if (hue < 300) [r, g, b] = [x, 0, c];
  else [r, g, b] = [c, 0, x];
  return { r: r + m, g: g + m, b: b + m };
}

export function rgbToHex({ r, g, b }: Rgb): string {
  // Math.round rounds halves upwards, as the channel rule wants.
  const two = (c: number) => Math.min(255, Math.max(0, Math.round(c * 255))).toString(16).padStart(2, "0");
  return `#${two(r)}${two(g)}${two(b)}`;
}

export function hslToHex(hsl: Hsl): string {
  return rgbToHex(hslToRgb(hsl));
}

export function relativeLuminance({ r, g, b }: Rgb): number {
  const linear = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export const darkText = "#1a1a22";
export const lightText = "#ffffff";

// The text colour to put on top of a colour; an unreadable colour gets light text.
export function contrastText(hex: string): string {
  const rgb = parseHex(hex);
  return rgb && relativeLuminance(rgb) > 0.45 ? darkText : lightText;
}
