import { describe, expect, it } from "vitest";
import { current, emptyHistory, normaliseAddress, opensOutside, pushAddress, step, titleOf } from "./address";

describe("browser addresses", () => {
  it.each([
    ["example.com", "https://example.com"],
    ["  example.com/a?b  ", "https://example.com/a?b"],
    ["http://127.0.0.1:8080/", "http://127.0.0.1:8080/"],
    ["ftp://files.example.com", "ftp://files.example.com"],
    ["localhost:3000", "https://localhost:3000"],
    ["   ", ""],
  ])("normalises %j to %j", (text, want) => {
    expect(normaliseAddress(text)).toBe(want);
  });

  it.each([
    ["https://www.example.co.uk/x", "example"],
    ["https://WWW.github.com", "github"],
    ["https://docs.rs/crate", "docs"],
    ["http://10.0.0.5:8080/", "10.0.0.5"],
    ["http://[::1]:3000/", "::1"],
    ["not an address", null],
  ])("titles %j as %j", (address, want) => {
    expect(titleOf(address)).toBe(want);
  });

  it("opens only http and https outside", () => {
    expect(opensOutside("https://a.example")).toBe(true);
    expect(opensOutside("HTTP://a.example")).toBe(true);
    for (const a of ["file:///etc/passwd", "javascript:alert(1)", "mailto:x@y", "about:blank"]) expect(opensOutside(a)).toBe(false);
  });

  it("drops the forward entries when navigating after going back", () => {
    let h = emptyHistory;
    for (const a of ["https://a", "https://b", "https://c"]) h = pushAddress(h, a);
    h = step(step(h, -1), -1);
    expect(current(h)).toBe("https://a");
    expect(step(h, -1)).toBe(h); // at the first entry
    h = pushAddress(h, "https://d");
    expect(h.entries).toEqual(["https://a", "https://d"]);
    expect(step(h, 1)).toBe(h); // at the last entry
  });
});
