// Requests from the frame to overlays that other screens draw: the connection form (empty
// or on a saved connection) and the password prompt for a saved connection. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Connection } from "../services/backend";

export interface OverlayState {
  // null: closed; "" the empty form; else the id of the connection to edit.
  connectionForm: string | null;
  // The connection whose password is asked for.
  passwordFor: Connection | null;
  openConnectionForm(connectionId?: string): void;
  closeConnectionForm(): void;
  openPasswordPrompt(connection: Connection): void;
  closePasswordPrompt(): void;
}

export const overlayStore = createStore<OverlayState>()((set) => ({
  connectionForm: null,
  passwordFor: null,
  openConnectionForm: (connectionId = "") => set({ connectionForm: connectionId }),
  closeConnectionForm: () => set({ connectionForm: null }),
  openPasswordPrompt: (passwordFor) => set({ passwordFor }),
  closePasswordPrompt: () => set({ passwordFor: null }),
}));

export function useOverlay<T>(select: (s: OverlayState) => T): T {
  return useStore(overlayStore, select);
}
