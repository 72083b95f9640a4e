import { beforeEach, describe, expect, it } from "vitest";
import { clampDockHeight, createLayoutStore, readAiWidth, readDockHeight } from "./layout_store";

beforeEach(() => localStorage.clear());

describe("layout limits", () => {
  it.each([
    ["1000", 640],
    ["100", 280],
    ["455", 455],
    ["abc", 340],
    ["", 340],
    [null, 340],
  ])("a stored AI width of %j gives %d", (stored, want) => {
    if (stored !== null) localStorage.setItem("varnel.aiWidth", stored);
    expect(readAiWidth()).toBe(want);
  });

  it.each([
    [500, 1000, 340],
    [500, 50, 100],
    [200, 300, 100], // window too low: never below 100
    [900, 300, 300],
  ])("a window %d high holds a dock of %d as %d", (windowHeight, asked, want) => {
    expect(clampDockHeight(asked, windowHeight)).toBe(want);
  });

  it("unreadable dock text gives the default; setters clamp and store", () => {
    localStorage.setItem("varnel.dockHeight", "tall");
    expect(readDockHeight(800)).toBe(260);
    const store = createLayoutStore();
    store.getState().setAiWidth(2000);
    expect(store.getState().aiWidth).toBe(640);
    expect(localStorage.getItem("varnel.aiWidth")).toBe("640");
    expect(createLayoutStore().getState().aiWidth).toBe(640);
    store.getState().setDockHeight(10);
    expect(localStorage.getItem("varnel.dockHeight")).toBe("100");
  });
});
