// The look of the page's terminals (palette, font size, scrollback) from the settings view,
// following the system colour scheme where the theme asks for it. Page thread only.

import { useMemo, useSyncExternalStore } from "react";
import { useSettings } from "../stores/settings_store";
import type { TerminalLook } from "./emulator";
import { terminalFontSize, terminalPalette, terminalPaletteFollowsSystem, terminalScrollback } from "./options";

const lightQuery = "(prefers-color-scheme: light)";

export function usePrefersLight(): boolean {
  return useSyncExternalStore(
    (onChange) => {
      const q = window.matchMedia(lightQuery);
      q.addEventListener("change", onChange);
      return () => q.removeEventListener("change", onChange);
    },
    () => window.matchMedia(lightQuery).matches,
  );
}

// A new object only when a part of the look changes.
export function useTerminalLook(): TerminalLook {
  const view = useSettings((s) => s.view);
  const choice = { theme: view?.theme ?? "dark", customAccent: view?.customAccent ?? "", customMode: view?.customMode ?? "" };
  const prefersLight = usePrefersLight();
  const light = terminalPaletteFollowsSystem(choice) && prefersLight;
  const fontSize = terminalFontSize(view?.terminalFontSize);
  const scrollback = terminalScrollback(view?.terminalScrollback);
  return useMemo(
    () => ({ fontSize, scrollback, theme: terminalPalette(choice, light) }),
    [fontSize, scrollback, choice.theme, choice.customAccent, choice.customMode, light],
  );
}
