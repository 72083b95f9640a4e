// The working copy of the settings screen, made from the settings view with the page's
// defaults for what is unset. Pure functions.
import type { SettingsView } from "../services/backend";
import type { SettingsDraft } from "./pages";

export function draftFromView(v: SettingsView): SettingsDraft {
  return {
    activeProvider: v.activeProvider ?? "",
    providers: (v.providers ?? []).map((p) => ({
      id: p.id,
      name: p.name,
      kind: p.kind ?? "",
      baseUrl: p.baseUrl,
      model: p.model,
      models: p.models && p.models.length > 0 ? p.models : [p.model],
      context: p.context ?? 0,
      hasKey: p.hasKey,
    })),
    theme: v.theme || "dark",
    language: v.language || "zh",
    hostKeyPolicy: v.hostKeyPolicy,
    customAccent: v.customAccent ?? "",
    customMode: v.customMode || "system",
    aiDefaultMode: v.aiDefaultMode || "auto",
    terminalFontSize: v.terminalFontSize || 13,
    terminalScrollback: v.terminalScrollback || 10000,
  };
}

// What "Save changes" sends: the general fields of the working copy.
export function viewForSave(d: SettingsDraft): Partial<SettingsView> {
  return {
    activeProvider: d.activeProvider,
    providers: d.providers.map((p) => ({ id: p.id, name: p.name, baseUrl: p.baseUrl, model: p.model, models: p.models, context: p.context, hasKey: p.hasKey })),
    theme: d.theme,
    language: d.language,
    hostKeyPolicy: d.hostKeyPolicy,
    customAccent: d.customAccent,
    customMode: d.customMode,
  } as Partial<SettingsView>;
}

export const fontSizeLimits = { min: 8, max: 32 };

export function stepFontSize(size: number, step: number): number {
  return Math.min(fontSizeLimits.max, Math.max(fontSizeLimits.min, size + step));
}

// "10000" → "10 000": a blank as the thousands separator.
export function groupThousands(n: number): string {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}
