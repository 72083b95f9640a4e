import { afterEach, describe, expect, it } from "vitest";
import { en, zh } from "./tables";
import {
  currentLanguage,
  fillPlaceholders,
  languageOf,
  setLanguage,
  subscribeLanguage,
  translate,
  translateIn,
} from "./translate";

afterEach(() => setLanguage("zh"));

describe("language choice", () => {
  it.each([
    ["en", "en"],
    ["zh", "zh"],
    ["", "zh"],
    [undefined, "zh"],
    [null, "zh"],
    ["EN", "zh"],
    ["en-US", "zh"],
  ] as const)("setting %j reads as %s", (setting, want) => {
    expect(languageOf(setting)).toBe(want);
  });

  it("follows the setting and defaults to Chinese", () => {
    expect(translate("tab.close")).toBe("关闭");
    setLanguage("en");
    expect(translate("tab.close")).toBe("Close");
    setLanguage("");
    expect(translate("tab.close")).toBe("关闭");
  });

  it("notifies subscribers only on a real change", () => {
    let calls = 0;
    const stop = subscribeLanguage(() => calls++);
    setLanguage("zh");
    setLanguage("en");
    setLanguage("en");
    setLanguage("fr");
    stop();
    setLanguage("en");
    expect(calls).toBe(2);
    expect(currentLanguage()).toBe("en");
  });
});

describe("lookup", () => {
  it("shows a missing key as itself in both languages, without falling back", () => {
    expect(translateIn("zh", "no.such.key")).toBe("no.such.key");
    expect(translateIn("en", "no.such.key", { v: 1 })).toBe("no.such.key");
    // Inherited object members are not texts.
    expect(translateIn("en", "toString")).toBe("toString");
    expect(translateIn("en", "constructor")).toBe("constructor");
  });

  it("holds the same keys in both languages, none empty", () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
    for (const table of [en, zh]) {
      for (const [key, text] of Object.entries(table)) {
        expect(text, key).not.toBe("");
      }
    }
  });

  it("uses the same placeholders for a key in both languages", () => {
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(en)) {
      expect(names(zh[key]), key).toEqual(names(en[key]));
    }
  });
});

describe("placeholders", () => {
  it.each([
    ["{n} of {count}", { n: 2, count: 5 }, "2 of 5"],
    ["{v} and {v}", { v: "x" }, "x and x"],
    ["added {added}, updated {updated}, skipped {skipped}", { added: 2, updated: 1, skipped: 0 }, "added 2, updated 1, skipped 0"],
    ["left {name} {host}", { name: "a" }, "left a {host}"],
    ["{name}", { name: "$&" }, "$&"],
    ["{name}", { name: "$1$$$'$`" }, "$1$$$'$`"],
    ["{a}-{b}", { a: "{b}", b: "z" }, "{b}-z"],
    ["no placeholders", { v: 1 }, "no placeholders"],
    ["{v}", {}, "{v}"],
  ])("%j with %j", (text, values, want) => {
    expect(fillPlaceholders(text, values)).toBe(want);
  });

  it("fills a table text", () => {
    expect(translateIn("en", "tab.updateAvailable", { v: "$1.2" })).toBe("Version $1.2 is available");
  });
});
