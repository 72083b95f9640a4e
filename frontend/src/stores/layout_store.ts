// The layout store: which side panels and pop-ups are open, the AI panel's width, the
// dock's height and the settings section. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { parseWhole, readText, storageKeys, writeText } from "./local_storage";

export const aiWidthDefault = 340;
export const aiWidthMin = 280;
export const aiWidthMax = 640;
export const dockHeightDefault = 260;
export const dockHeightMin = 100;
// The dock leaves this much of the window's height to the strip, header and terminal.
export const dockHeightReserve = 160;

export function clampAiWidth(n: number): number {
  return Math.max(aiWidthMin, Math.min(aiWidthMax, Math.round(n)));
}

export function clampDockHeight(n: number, windowHeight: number): number {
  const max = Math.max(dockHeightMin, windowHeight - dockHeightReserve);
  return Math.max(dockHeightMin, Math.min(max, Math.round(n)));
}

export function readAiWidth(): number {
  const n = parseWhole(readText(storageKeys.aiWidth));
  return n === null ? aiWidthDefault : clampAiWidth(n);
}

export function readDockHeight(windowHeight: number): number {
  const n = parseWhole(readText(storageKeys.dockHeight));
  return n === null ? dockHeightDefault : clampDockHeight(n, windowHeight);
}

export interface LayoutState {
  pickerOpen: boolean;
  containersOpen: boolean;
  portFwdOpen: boolean;
  sftpOpen: boolean;
  aiOpen: boolean;
  aiWidth: number;
  dockHeight: number;
  settingsSection: string;
  setPickerOpen(open: boolean): void;
  setContainersOpen(open: boolean): void;
  setPortFwdOpen(open: boolean): void;
  setSftpOpen(open: boolean): void;
  setAiOpen(open: boolean): void;
  setAiWidth(width: number): void;
  setDockHeight(height: number): void;
  setSettingsSection(section: string): void;
}

const windowHeight = () => (typeof window === "undefined" ? 0 : window.innerHeight);

export function createLayoutStore() {
  return createStore<LayoutState>()((set) => ({
    pickerOpen: false,
    containersOpen: false,
    portFwdOpen: false,
    sftpOpen: false,
    aiOpen: false,
    aiWidth: readAiWidth(),
    dockHeight: readDockHeight(windowHeight()),
    settingsSection: "appearance",
    setPickerOpen: (pickerOpen) => set({ pickerOpen }),
    setContainersOpen: (containersOpen) => set({ containersOpen }),
    setPortFwdOpen: (portFwdOpen) => set({ portFwdOpen }),
    setSftpOpen: (sftpOpen) => set({ sftpOpen }),
    setAiOpen: (aiOpen) => set({ aiOpen }),
    setAiWidth(width) {
      const aiWidth = clampAiWidth(width);
      writeText(storageKeys.aiWidth, String(aiWidth));
      set({ aiWidth });
    },
    setDockHeight(height) {
      const dockHeight = clampDockHeight(height, windowHeight());
      writeText(storageKeys.dockHeight, String(dockHeight));
      set({ dockHeight });
    },
    setSettingsSection: (settingsSection) => set({ settingsSection }),
  }));
}

export const layoutStore = createLayoutStore();

export function useLayout<T>(select: (s: LayoutState) => T): T {
  return useStore(layoutStore, select);
}
