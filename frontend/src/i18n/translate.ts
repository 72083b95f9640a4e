// Page localisation: every fixed text is looked up by key in the current language's table.
// The page runs on one thread; the language is set from the settings view and screens that
// subscribe are drawn again when it changes.

import { en, zh, type TextTable } from "./tables";

export type Language = "zh" | "en";
export type TextValues = Readonly<Record<string, string | number>>;

// Only an exact "en" selects English; anything else, also no settings yet, is Chinese.
export function languageOf(setting: string | undefined | null): Language {
  return setting === "en" ? "en" : "zh";
}

function tableFor(language: Language): TextTable {
  return language === "en" ? en : zh;
}

// Fills "{name}" placeholders in one pass: a function replacer keeps "$&", "$1" and the like
// in values literal, and a value that itself holds "{other}" is not filled again.
export function fillPlaceholders(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole: string, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// A key the table does not hold is shown as itself; there is no fallback to the other language.
export function translateIn(language: Language, key: string, values?: TextValues): string {
  const table = tableFor(language);
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  return fillPlaceholders(text, values);
}

let current: Language = "zh";
const listeners = new Set<() => void>();

export function currentLanguage(): Language {
  return current;
}

// Called with the settings view's language whenever the settings load or change.
export function setLanguage(setting: string | undefined | null): void {
  const next = languageOf(setting);
  if (next === current) return;
  current = next;
  for (const listener of [...listeners]) listener();
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// Reads the language at call time, for texts built outside screens.
export function translate(key: string, values?: TextValues): string {
  return translateIn(current, key, values);
}
