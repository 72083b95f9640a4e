// The saved connections as last listed, with a version that counts every successful reload
// after the first so screens can refresh. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { ConnectionsAPI, type Connection } from "../services/backend";

export interface ConnectionsState {
  connections: Connection[];
  loaded: boolean;
  version: number;
  // Resolves after the list is in; rejects with the call's error (the list stays as it was).
  reload(): Promise<void>;
}

export function createConnectionsStore(list: () => Promise<Connection[]> = ConnectionsAPI.List) {
  return createStore<ConnectionsState>()((set, get) => ({
    connections: [],
    loaded: false,
    version: 0,
    async reload() {
      const connections = await list();
      const { loaded, version } = get();
      set({ connections, loaded: true, version: loaded ? version + 1 : version });
    },
  }));
}

export const connectionsStore = createConnectionsStore();

export function useConnections<T>(select: (s: ConnectionsState) => T): T {
  return useStore(connectionsStore, select);
}
