import { describe, expect, it } from "vitest";
import { installShortcuts, isMacPlatform, shortcutFor, type ShortcutContext } from "./shortcuts";

const threeTabs: ShortcutContext = { tabCount: 3, hasActive: true, activeIsTerminal: true };
const key = (code: string, mods: { ctrl?: boolean; meta?: boolean } = { ctrl: true }) => ({ code, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta });

describe("shortcutFor", () => {
  it.each([
    ["Ctrl+T", key("KeyT"), false, threeTabs, { kind: "newLocal" }],
    ["Ctrl+Command+T", key("KeyT", { ctrl: true, meta: true }), false, threeTabs, null],
    ["Command+T off Mac", key("KeyT", { meta: true }), false, threeTabs, null],
    ["Command+T on Mac", key("KeyT", { meta: true }), true, threeTabs, { kind: "newLocal" }],
    ["Ctrl+T on Mac", key("KeyT"), true, threeTabs, null],
    ["Ctrl+3", key("Digit3"), false, threeTabs, { kind: "activate", index: 2 }],
    ["Ctrl+5 with three tabs", key("Digit5"), false, threeTabs, null],
    ["Ctrl+0", key("Digit0"), false, threeTabs, null],
    ["Ctrl+W", key("KeyW"), false, threeTabs, { kind: "closeActive" }],
    ["Ctrl+W without tabs", key("KeyW"), false, { tabCount: 0, hasActive: false, activeIsTerminal: false }, null],
    ["Ctrl+D on a terminal", key("KeyD"), false, threeTabs, { kind: "split" }],
    ["Ctrl+D on a browser tab", key("KeyD"), false, { ...threeTabs, activeIsTerminal: false }, null],
    ["plain T", key("KeyT", {}), false, threeTabs, null],
  ])("%s", (_name, e, mac, ctx, want) => {
    expect(shortcutFor(e, mac, ctx)).toEqual(want);
  });

  it("reads the platform text in upper case", () => {
    expect(isMacPlatform("MacIntel")).toBe(true);
    expect(isMacPlatform("Linux x86_64")).toBe(false);
  });
});

describe("installShortcuts", () => {
  it("matches the physical key, suppresses only what it takes, and Alt does not matter", () => {
    const taken: unknown[] = [];
    const off = installShortcuts(window, "Win32", () => threeTabs, (a) => taken.push(a));
    // A layout where the T position types another letter still opens a terminal.
    const t = new KeyboardEvent("keydown", { code: "KeyT", key: "ф", ctrlKey: true, altKey: true, cancelable: true });
    window.dispatchEvent(t);
    const five = new KeyboardEvent("keydown", { code: "Digit5", key: "5", ctrlKey: true, cancelable: true });
    window.dispatchEvent(five);
    off();
    window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyT", ctrlKey: true }));
    expect(taken).toEqual([{ kind: "newLocal" }]);
    expect(t.defaultPrevented).toBe(true);
    expect(five.defaultPrevented).toBe(false);
  });
});
