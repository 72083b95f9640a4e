import { describe, expect, it } from "vitest";
import { UpdateCheckResult } from "../gen/models";
import { createUpdateStore, progressPercent, updateAvailable, upToDate } from "./update_store";

function fakeUpdates(opts: { version?: string | Error; check?: UpdateCheckResult | Error; apply?: Error } = {}) {
  const handlers = new Map<string, (data: unknown) => void>();
  const api = {
    GetVersion: async () => {
      if (opts.version instanceof Error) throw opts.version;
      return opts.version ?? "0.0.7";
    },
    CheckUpdate: async () => {
      if (opts.check instanceof Error) throw opts.check;
      return opts.check ?? UpdateCheckResult.createFrom({ current: "0.0.7", hasUpdate: false });
    },
    ApplyUpdate: async () => {
      if (opts.apply) throw opts.apply;
    },
    Restart: async () => undefined,
  };
  const subscribe = (name: string, h: (data: unknown) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  };
  const store = createUpdateStore(api, subscribe);
  const emit = (name: string, data: unknown) => handlers.get(name)?.(data);
  return { store, emit };
}

describe("update store", () => {
  it("starts with a quiet check whose failure shows nothing, then shows a manual check's failure", async () => {
    const { store } = fakeUpdates({ version: new Error("no service"), check: new Error("dial tcp: refused") });
    await store.getState().start();
    expect(store.getState().current).toBe("dev");
    expect(store.getState().error).toBe("");
    await store.getState().check(false);
    expect(store.getState().error).toBe("dial tcp: refused");
    expect(store.getState().checking).toBe(false);
  });

  it("follows an install from progress to the version waiting for a restart", async () => {
    const { store, emit } = fakeUpdates({ check: UpdateCheckResult.createFrom({ current: "0.0.7", latest: "0.0.8", hasUpdate: true }) });
    await store.getState().start();
    expect(updateAvailable(store.getState())).toBe(true);
    await store.getState().apply();
    expect(store.getState().progress).toEqual({ done: 0, total: -1 });
    expect(progressPercent(store.getState().progress)).toBeNull();
    emit("update:progress", { done: 512, total: 1024 });
    expect(progressPercent(store.getState().progress)).toBe(50);
    emit("update:done", { version: "0.0.8" });
    const s = store.getState();
    expect([s.downloading, s.progress, s.readyVersion]).toEqual([false, null, "0.0.8"]);
    expect(updateAvailable(s)).toBe(false);
  });

  it("shows a refused install and an install's error event", async () => {
    const refused = fakeUpdates({ apply: new Error("更新已在进行中") });
    await refused.store.getState().apply();
    expect([refused.store.getState().downloading, refused.store.getState().error]).toEqual([false, "更新已在进行中"]);
    const failed = fakeUpdates();
    await failed.store.getState().start();
    await failed.store.getState().apply();
    failed.emit("update:error", { message: "没有可用的新版本" });
    expect([failed.store.getState().downloading, failed.store.getState().error]).toEqual([false, "没有可用的新版本"]);
  });

  it("derives the percent and the up-to-date state", () => {
    expect(progressPercent({ done: 5, total: 0 })).toBeNull();
    expect(progressPercent({ done: 999, total: 1000 })).toBe(99);
    expect(progressPercent({ done: 2000, total: 1000 })).toBe(100);
    expect(upToDate({ hasUpdate: false, readyVersion: null, latest: "0.0.7", current: "0.0.7" })).toBe(true);
    expect(upToDate({ hasUpdate: false, readyVersion: null, latest: null, current: "0.0.7" })).toBe(false);
  });
});
