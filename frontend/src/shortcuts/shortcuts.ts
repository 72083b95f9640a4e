// The global tab shortcuts: one key-down listener on the window. Keys are matched by their
// physical position (event.code), so every keyboard layout works. A key the focused terminal
// consumes itself never reaches the window. Page thread only.

export type ShortcutAction = { kind: "newLocal" } | { kind: "closeActive" } | { kind: "split" } | { kind: "activate"; index: number };

export interface ShortcutContext {
  tabCount: number;
  hasActive: boolean;
  activeIsTerminal: boolean;
}

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
}

export function isMacPlatform(platform: string): boolean {
  return platform.toUpperCase().includes("MAC");
}

// The action a key press asks for, or null when it is not a shortcut here or not possible now.
export function shortcutFor(e: KeyLike, mac: boolean, ctx: ShortcutContext): ShortcutAction | null {
  const modifier = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!modifier) return null;
  switch (e.code) {
    case "KeyT":
      return { kind: "newLocal" };
    case "KeyW":
      return ctx.hasActive ? { kind: "closeActive" } : null;
    case "KeyD":
      return ctx.activeIsTerminal ? { kind: "split" } : null;
  }
  const digit = /^Digit([1-9])$/.exec(e.code);
  if (digit) {
    const index = Number(digit[1]) - 1;
    return index < ctx.tabCount ? { kind: "activate", index } : null;
  }
  return null;
}

export function installShortcuts(
  target: Window,
  platform: string,
  context: () => ShortcutContext,
  run: (action: ShortcutAction) => void,
): () => void {
  const mac = isMacPlatform(platform);
  const onKey = (e: KeyboardEvent) => {
    const action = shortcutFor(e, mac, context());
    if (!action) return;
    e.preventDefault();
    run(action);
  };
  target.addEventListener("keydown", onKey);
  return () => target.removeEventListener("keydown", onKey);
}
