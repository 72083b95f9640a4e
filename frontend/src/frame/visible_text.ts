// Text as it will be typed, made safe to look at: characters that draw nothing or reorder
// what follows (bidi controls, zero-width and other format characters, blank fillers) are
// named in place, so the text shown is the text that runs.

// Format characters (bidi controls, zero-width joiners and spaces, the BOM…), the combining
// grapheme joiner and the Hangul fillers, which draw as nothing.
const invisible = /[\p{Cf}\u034f\u115f\u1160\u3164\uffa0]/gu;

export interface VisiblePart {
  text: string;
  hidden: boolean; // a named invisible character, e.g. "<U+202E>"
}

export function visibleParts(text: string): VisiblePart[] {
  const parts: VisiblePart[] = [];
  let last = 0;
  for (const m of text.matchAll(invisible)) {
    if (m.index > last) parts.push({ text: text.slice(last, m.index), hidden: false });
    const code = m[0].codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
    parts.push({ text: `<U+${code}>`, hidden: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last), hidden: false });
  return parts;
}
