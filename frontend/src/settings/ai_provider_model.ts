// The AI provider editor's logic: its fields from a stored provider, the record it sends,
// and the picker of detected models (marks, default, search, apply). Pure functions.
import type { SettingsDraft } from "./pages";

export type DraftProvider = SettingsDraft["providers"][number];

export interface ProviderFields {
  name: string;
  kind: string;
  modelsText: string;
  model: string;
  baseUrl: string;
  key: string;
  context: string;
}

export interface ProviderRecord {
  id: string;
  name: string;
  kind: string;
  baseUrl: string;
  model: string;
  models: string[];
  context: number;
  hasKey: boolean;
}

export interface DetectedModel {
  id: string;
  name?: string;
}

export interface ModelPicker {
  models: DetectedModel[];
  checked: ReadonlySet<string>;
  // The id the active model becomes on apply when it is checked; "" for none.
  defaultId: string;
  search: string;
}

// Split at ASCII and full-width commas, trimmed, empty parts dropped.
export function parseModels(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function initialFields(p: DraftProvider | null): ProviderFields {
  return {
    name: p?.name ?? "",
    kind: p ? p.kind || "openai" : "openai",
    modelsText: (p?.models ?? []).filter((m) => m !== "").join(", "),
    model: p?.model ?? "",
    baseUrl: p?.baseUrl ?? "",
    key: "",
    context: p && p.context > 0 ? String(p.context) : "",
  };
}

export function recordOf(f: ProviderFields, editing: DraftProvider | null): ProviderRecord {
  const models = parseModels(f.modelsText);
  const context = Number.parseInt(f.context.trim(), 10);
  return {
    id: editing?.id ?? "",
    name: f.name.trim(),
    kind: f.kind,
    baseUrl: f.baseUrl,
    model: f.model || models[0] || "",
    models,
    context: Number.isNaN(context) ? 0 : context,
    hasKey: false,
  };
}

// The choices of the active-model select: the parsed models, the current one first when it
// is not among them; one empty choice when there is none.
export function modelChoices(f: ProviderFields): string[] {
  const models = parseModels(f.modelsText);
  if (f.model !== "" && !models.includes(f.model)) models.unshift(f.model);
  return models.length > 0 ? models : [""];
}

export function openPicker(detected: DetectedModel[] | null | undefined, f: ProviderFields): ModelPicker {
  const models = detected ?? [];
  const ids = new Set(models.map((m) => m.id));
  const typed = parseModels(f.modelsText);
  const checked = new Set(models.filter((m) => typed.includes(m.id)).map((m) => m.id));
  const defaultId = ids.has(f.model) ? f.model : (typed.find((m) => ids.has(m)) ?? models[0]?.id ?? "");
  return { models, checked, defaultId, search: "" };
}

export function shownModels(p: ModelPicker): DetectedModel[] {
  const q = p.search.trim().toLowerCase();
  if (q === "") return p.models;
  return p.models.filter((m) => m.id.toLowerCase().includes(q) || (m.name ?? "").toLowerCase().includes(q));
}

// A default that is no longer checked moves to the first checked model (or none).
function keepDefault(p: ModelPicker, checked: Set<string>): ModelPicker {
  const defaultId = checked.has(p.defaultId) ? p.defaultId : (p.models.find((m) => checked.has(m.id))?.id ?? "");
  return { ...p, checked, defaultId };
}

export function toggleModel(p: ModelPicker, id: string): ModelPicker {
  const checked = new Set(p.checked);
  if (checked.has(id)) {
    checked.delete(id);
    return id === p.defaultId ? keepDefault(p, checked) : { ...p, checked };
  }
  checked.add(id);
  return { ...p, checked };
}

export function allShownChecked(p: ModelPicker): boolean {
  const shown = shownModels(p);
  return shown.length > 0 && shown.every((m) => p.checked.has(m.id));
}

// Checks every shown row, or unchecks them all when all are checked.
export function toggleShown(p: ModelPicker): ModelPicker {
  const uncheck = allShownChecked(p);
  const checked = new Set(p.checked);
  for (const m of shownModels(p)) {
    if (uncheck) checked.delete(m.id);
    else checked.add(m.id);
  }
  return keepDefault(p, checked);
}

export function setDefaultModel(p: ModelPicker, id: string): ModelPicker {
  return p.checked.has(id) ? { ...p, defaultId: id } : p;
}

// The editor's models text and active model after the picker's apply.
export function applyPicker(p: ModelPicker): { modelsText: string; model: string; count: number } {
  const ids = p.models.filter((m) => p.checked.has(m.id)).map((m) => m.id);
  return { modelsText: ids.join(", "), model: p.checked.has(p.defaultId) ? p.defaultId : (ids[0] ?? ""), count: ids.length };
}
