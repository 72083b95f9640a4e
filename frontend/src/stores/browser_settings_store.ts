// The browser settings store, shared by the browser tabs and the settings page: the home
// address and the favourites. Each change updates the store first, then sends the whole
// record; a failed send is ignored (the next load shows what is stored). Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { SettingsAPI } from "../services/backend";

export interface BrowserSettingsState {
  home: string;
  favorites: string[];
  load(): Promise<void>;
  setHome(home: string): void;
  addFavorite(url: string): void;
  removeFavorite(url: string): void;
  toggleFavorite(url: string): void;
}

type Api = Pick<typeof SettingsAPI, "GetBrowserSettings" | "SetBrowserSettings">;

export function createBrowserSettingsStore(api: Api = SettingsAPI) {
  return createStore<BrowserSettingsState>()((set, get) => {
    const change = (next: { home?: string; favorites?: string[] }) => {
      set(next);
      const { home, favorites } = get();
      api.SetBrowserSettings({ home, favorites }).catch(() => undefined);
    };
    return {
      home: "",
      favorites: [],
      async load() {
        try {
          const s = await api.GetBrowserSettings();
          set({ home: s.home ?? "", favorites: s.favorites ?? [] });
        } catch {
          // The store stays as it was.
        }
      },
      setHome: (home) => change({ home: home.trim() }),
      addFavorite(url) {
        const u = url.trim();
        if (u === "" || get().favorites.includes(u)) return;
        change({ favorites: [...get().favorites, u] });
      },
      removeFavorite: (url) => change({ favorites: get().favorites.filter((f) => f !== url) }),
      toggleFavorite(url) {
        const u = url.trim();
        if (u === "") return;
        if (get().favorites.includes(u)) get().removeFavorite(u);
        else get().addFavorite(u);
      },
    };
  });
}

export const browserSettingsStore = createBrowserSettingsStore();

export function useBrowserSettings<T>(select: (s: BrowserSettingsState) => T): T {
  return useStore(browserSettingsStore, select);
}
