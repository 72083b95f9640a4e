// The settings screen's pages by section. Each page module registers itself (the databases
// page from its own area); a section whose page has not been registered shows a plain note
// instead. Page thread only; register at module load.
import type { ComponentType } from "react";
import type { Connection, SmartCommand } from "../services/backend";

export const settingsSections = ["appearance", "connections", "ai", "ssh", "containers", "browser", "databases", "plugins"] as const;
export type SettingsSection = (typeof settingsSections)[number];

// The working copy of the settings record, loaded when the screen opens.
export interface SettingsDraft {
  activeProvider: string;
  providers: Array<{ id: string; name: string; kind: string; baseUrl: string; model: string; models: string[]; context: number; hasKey: boolean }>;
  theme: string;
  language: string;
  hostKeyPolicy: string;
  customAccent: string;
  customMode: string;
  aiDefaultMode: string;
  terminalFontSize: number;
  terminalScrollback: number;
}

export interface SettingsPageProps {
  draft: SettingsDraft;
  setDraft(change: Partial<SettingsDraft>): void;
  // Replaces the working copy with the stored record (after a page wrote at once).
  reloadDraft(): Promise<void>;
  connections: Connection[];
  // The busy text of the screen: "" when idle; Save is disabled while it is set.
  busy: string;
  setBusy(busy: string): void;
  setError(error: string): void;
  // Tells the shell that stored records changed (it reloads its stores).
  notifyChanged(): void;
  // The containers page's upload target, kept by the screen.
  uploadTarget: string;
  setUploadTarget(id: string): void;
  // The smart-command editor's list: null until it has loaded during this visit.
  smartList: SmartCommand[] | null;
  setSmartList(list: SmartCommand[]): void;
}

const pages = new Map<SettingsSection, ComponentType<SettingsPageProps>>();

export function registerSettingsPage(section: SettingsSection, page: ComponentType<SettingsPageProps>): void {
  pages.set(section, page);
}

export function settingsPage(section: SettingsSection): ComponentType<SettingsPageProps> | undefined {
  return pages.get(section);
}

export function isSettingsSection(v: string): v is SettingsSection {
  return (settingsSections as readonly string[]).includes(v);
}
