// The update store: the running version, the last check's answer, a running install's
// progress and the version installed and waiting for a restart. Started once when the page
// loads, so a quiet check runs at start and the update events are followed even while the
// settings screen is closed. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { UpdateAPI, errorText } from "../services/backend";
import { subscribe as subscribeEvent } from "../runtime/events";
import { UpdateDone, UpdateError, UpdateProgress } from "../events/names";

export interface UpdateProgressData {
  done: number;
  total: number;
}

export interface UpdateState {
  current: string;
  latest: string | null;
  hasUpdate: boolean;
  checking: boolean;
  error: string;
  downloading: boolean;
  progress: UpdateProgressData | null;
  readyVersion: string | null;
  start(): Promise<void>;
  check(quiet?: boolean): Promise<void>;
  apply(): Promise<void>;
  restart(): Promise<void>;
}

type Api = Pick<typeof UpdateAPI, "GetVersion" | "CheckUpdate" | "ApplyUpdate" | "Restart">;
type Subscribe = (name: string, handler: (data: unknown) => void) => () => void;

export function createUpdateStore(api: Api = UpdateAPI, subscribe: Subscribe = subscribeEvent) {
  let started = false;
  return createStore<UpdateState>()((set, get) => ({
    current: "",
    latest: null,
    hasUpdate: false,
    checking: false,
    error: "",
    downloading: false,
    progress: null,
    readyVersion: null,
    async start() {
      if (started) return;
      started = true;
      subscribe(UpdateProgress, (data) => {
        const p = data as Partial<UpdateProgressData> | null;
        if (p && typeof p === "object") set({ progress: { done: Number(p.done ?? 0), total: Number(p.total ?? -1) } });
      });
      subscribe(UpdateDone, (data) => {
        const version = (data as { version?: unknown } | null)?.version;
        set({ downloading: false, progress: null, readyVersion: typeof version === "string" ? version : "", error: "" });
      });
      subscribe(UpdateError, (data) => {
        const message = (data as { message?: unknown } | null)?.message;
        set({ downloading: false, progress: null, error: typeof message === "string" ? message : String(data) });
      });
      try {
        set({ current: await api.GetVersion() });
      } catch {
        set({ current: "dev" });
      }
      await get().check(true);
    },
    async check(quiet = false) {
      set({ checking: true, error: "" });
      try {
        const r = await api.CheckUpdate();
        set({ current: r.current, latest: r.latest || null, hasUpdate: r.hasUpdate, checking: false, error: "" });
      } catch (err) {
        set({ checking: false, error: quiet ? "" : errorText(err) });
      }
    },
    async apply() {
      set({ downloading: true, progress: { done: 0, total: -1 }, error: "" });
      try {
        await api.ApplyUpdate();
      } catch (err) {
        set({ downloading: false, progress: null, error: errorText(err) });
      }
    },
    async restart() {
      try {
        await api.Restart();
      } catch (err) {
        set({ error: errorText(err) });
      }
    },
  }));
}

export type UpdateStore = ReturnType<typeof createUpdateStore>;

export const updateStore = createUpdateStore();

export function useUpdate<T>(select: (s: UpdateState) => T): T {
  return useStore(updateStore, select);
}

// What the footer derives from the store.
export function updateAvailable(s: Pick<UpdateState, "hasUpdate" | "readyVersion">): boolean {
  return s.hasUpdate && s.readyVersion === null;
}

export function progressPercent(p: UpdateProgressData | null): number | null {
  if (!p || p.total <= 0) return null;
  return Math.min(100, Math.floor((p.done / p.total) * 100));
}

export function upToDate(s: Pick<UpdateState, "hasUpdate" | "readyVersion" | "latest" | "current">): boolean {
  return !updateAvailable(s) && s.latest !== null && s.latest === s.current;
}

// The newer version the tab strip's update button offers, if any.
export function useUpdateVersion(): string | null {
  return useUpdate((s) => (updateAvailable(s) ? s.latest : null));
}
