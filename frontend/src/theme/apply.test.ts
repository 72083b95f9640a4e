import { describe, expect, it } from "vitest";
import { ThemeApplier, resolveTheme, type ColourSchemeQuery, type ThemeChoice } from "./apply";
import { customPalette, themeVariables } from "./palette";

class FakeQuery implements ColourSchemeQuery {
  private listeners = new Set<() => void>();
  constructor(public matches: boolean) {}
  addEventListener(_: "change", listener: () => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_: "change", listener: () => void) {
    this.listeners.delete(listener);
  }
  flip(matches: boolean) {
    this.matches = matches;
    for (const l of this.listeners) l();
  }
  get count() {
    return this.listeners.size;
  }
}

const choice = (theme: string, customAccent = "", customMode = ""): ThemeChoice => ({ theme, customAccent, customMode });

describe("resolveTheme", () => {
  it.each([
    [null, false, "dark", false],
    [null, true, "dark", false],
    [choice("dark"), true, "dark", false],
    [choice("light"), false, "light", false],
    [choice("system"), true, "light", true],
    [choice("system"), false, "dark", true],
    [choice(""), true, "light", true],
    [choice("solarized"), true, "solarized", false],
    [choice("custom"), true, "custom", false],
    [choice("custom", "nope", "light"), false, "custom", false],
    [choice("custom", "#7aa2f7", "light"), false, "light", false],
    [choice("custom", "#7aa2f7", "dark"), true, "dark", false],
    [choice("custom", "#7aa2f7", ""), true, "light", true],
    [choice("custom", "#7aa2f7", "system"), false, "dark", true],
  ])("%j with light preferred %s gives %s", (c, prefersLight, dataTheme, followsSystem) => {
    const got = resolveTheme(c, prefersLight);
    expect(got.dataTheme).toBe(dataTheme);
    expect(got.followsSystem).toBe(followsSystem);
    expect(got.palette !== null).toBe(c !== null && c.theme === "custom" && c.customAccent.startsWith("#"));
  });
});

describe("ThemeApplier", () => {
  it("sets the custom palette and removes it again for a stylesheet theme", () => {
    const root = document.createElement("html");
    const query = new FakeQuery(false);
    const applier = new ThemeApplier(root, query);
    expect(root.getAttribute("data-theme")).toBe("dark");

    applier.set(choice("custom", "#7aa2f7", "light"));
    const palette = customPalette("#7aa2f7", "light")!;
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(root.style.getPropertyValue("--accent")).toBe("#0e57f1");
    for (const name of themeVariables) expect(root.style.getPropertyValue(name), name).toBe(palette[name]);

    applier.set(choice("dark", "#7aa2f7", "light"));
    expect(root.getAttribute("data-theme")).toBe("dark");
    for (const name of themeVariables) expect(root.style.getPropertyValue(name), name).toBe("");
    applier.dispose();
    expect(query.count).toBe(0);
  });

  it("follows the system preference live only while the choice does", () => {
    const root = document.createElement("html");
    const query = new FakeQuery(false);
    const applier = new ThemeApplier(root, query);

    applier.set(choice("system"));
    expect(root.getAttribute("data-theme")).toBe("dark");
    query.flip(true);
    expect(root.getAttribute("data-theme")).toBe("light");

    applier.set(choice("custom", "#102040", "system"));
    expect(root.style.getPropertyValue("--accent")).toBe("#102040");
    query.flip(false);
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.style.getPropertyValue("--accent")).toBe("#5c85d6");

    applier.set(choice("light"));
    query.flip(false);
    query.flip(true);
    query.flip(false);
    expect(root.getAttribute("data-theme")).toBe("light");
    applier.dispose();
  });
});
