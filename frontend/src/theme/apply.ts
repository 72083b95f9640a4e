// Applies the chosen theme to the document root. Page thread only. The applier listens to the
// system colour preference and applies again on a change while the choice follows the system.

import { customPalette, themeVariables, type Mode, type Palette } from "./palette";
import { setColourScheme } from "../runtime/window";

export interface ThemeChoice {
  theme: string;
  customAccent: string;
  customMode: string;
}

export interface ResolvedTheme {
  dataTheme: string;
  palette: Palette | null; // null: the stylesheet's set applies
  followsSystem: boolean;
}

// The part of MediaQueryList the applier needs, so tests can drive it.
export interface ColourSchemeQuery {
  readonly matches: boolean;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

export const lightSchemeQuery = "(prefers-color-scheme: light)";

// Until the settings have loaded the theme counts as "dark".
export function resolveTheme(choice: ThemeChoice | null, prefersLight: boolean): ResolvedTheme {
  const system: Mode = prefersLight ? "light" : "dark";
  const theme = choice?.theme ?? "dark";
  if (choice && theme === "custom" && choice.customAccent !== "") {
    const fixed = choice.customMode === "light" || choice.customMode === "dark";
    const mode: Mode = fixed ? (choice.customMode as Mode) : system;
    const palette = customPalette(choice.customAccent, mode);
    // An accent that is no colour is treated like no accent.
    if (palette) return { dataTheme: mode, palette, followsSystem: !fixed };
  }
  if (theme === "system" || theme === "") return { dataTheme: system, palette: null, followsSystem: true };
  return { dataTheme: theme, palette: null, followsSystem: false };
}

export function applyResolved(root: HTMLElement, resolved: ResolvedTheme): void {
  for (const name of themeVariables) {
    if (resolved.palette) root.style.setProperty(name, resolved.palette[name]);
    else root.style.removeProperty(name);
  }
  root.setAttribute("data-theme", resolved.dataTheme);
}

export class ThemeApplier {
  private choice: ThemeChoice | null = null;
  private readonly onSchemeChange = () => this.apply();

  // `applied` hears each theme drawn (the desktop's own widgets follow it).
  constructor(
    private readonly root: HTMLElement,
    private readonly query: ColourSchemeQuery,
    private readonly applied: (resolved: ResolvedTheme) => void = () => undefined,
  ) {
    query.addEventListener("change", this.onSchemeChange);
    this.apply();
  }

  // Called with the settings view's theme members whenever any of them changes.
  set(choice: ThemeChoice): void {
    this.choice = { ...choice };
    this.apply();
  }

  dispose(): void {
    this.query.removeEventListener("change", this.onSchemeChange);
  }

  private apply(): void {
    const resolved = resolveTheme(this.choice, this.query.matches);
    applyResolved(this.root, resolved);
    this.applied(resolved);
  }
}

export function startThemeApplier(): ThemeApplier {
  return new ThemeApplier(document.documentElement, window.matchMedia(lightSchemeQuery), (r) => setColourScheme(r.dataTheme !== "light"));
}
