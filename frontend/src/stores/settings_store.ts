// The settings view store: the last settings view read from the back end and the smart
// commands. Setters send a one-member update and reload. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { SettingsAPI, type SettingsView, type SmartCommand } from "../services/backend";

// Where a smart command's directory lies: on the SSH host or on this machine.
export type SmartDirKind = "remote" | "local";

export interface SettingsState {
  view: SettingsView | null;
  smartCommands: SmartCommand[];
  load(): Promise<void>;
  loadSmartCommands(): Promise<void>;
  setActiveProvider(id: string): Promise<void>;
  setLanguage(language: string): Promise<void>;
  setTheme(theme: string): Promise<void>;
  setCustomAccent(accent: string): Promise<void>;
  setCustomMode(mode: string): Promise<void>;
  setAiDefaultMode(mode: string): Promise<void>;
  setTerminalFontSize(size: number): Promise<void>;
  setTerminalScrollback(lines: number): Promise<void>;
  addSmartDir(commandId: string, path: string, kind: SmartDirKind): Promise<void>;
  removeSmartDir(commandId: string, path: string): Promise<void>;
}

export function createSettingsStore(api: Pick<typeof SettingsAPI, "Get" | "Update" | "GetSmartCommands" | "AddSmartDir" | "RemoveSmartDir"> = SettingsAPI) {
  return createStore<SettingsState>()((set, get) => {
    const update = async (change: Partial<SettingsView>) => {
      try {
        await api.Update(change);
      } catch {
        // The setting stays as it was; the reload shows what is stored.
      }
      await get().load();
    };
    return {
      view: null,
      smartCommands: [],
      async load() {
        try {
          set({ view: await api.Get() });
        } catch {
          // Keep the last view.
        }
        await get().loadSmartCommands();
      },
      async loadSmartCommands() {
        try {
          set({ smartCommands: (await api.GetSmartCommands()) ?? [] });
        } catch {
          // Keep the last list.
        }
      },
      setActiveProvider: (activeProvider) => update({ activeProvider }),
      setLanguage: (language) => update({ language }),
      setTheme: (theme) => update({ theme }),
      setCustomAccent: (customAccent) => update({ customAccent }),
      setCustomMode: (customMode) => update({ customMode }),
      setAiDefaultMode: (aiDefaultMode) => update({ aiDefaultMode }),
      setTerminalFontSize: (terminalFontSize) => update({ terminalFontSize }),
      setTerminalScrollback: (terminalScrollback) => update({ terminalScrollback }),
      async addSmartDir(commandId, path, kind) {
        await api.AddSmartDir(commandId, path, kind);
        await get().loadSmartCommands();
      },
      async removeSmartDir(commandId, path) {
        await api.RemoveSmartDir(commandId, path);
        await get().loadSmartCommands();
      },
    };
  });
}

export const settingsStore = createSettingsStore();

export function useSettings<T>(select: (s: SettingsState) => T): T {
  return useStore(settingsStore, select);
}
