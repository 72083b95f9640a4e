import { describe, expect, it } from "vitest";
import { SettingsView } from "../services/backend";
import { createSettingsStore } from "./settings_store";

function fakeSettings(failUpdate = false) {
  let stored = SettingsView.createFrom({ theme: "dark", language: "zh" });
  const sent: Partial<SettingsView>[] = [];
  const api = {
    Get: async () => ({ ...stored }),
    Update: async (v: Partial<SettingsView>) => {
      sent.push(v);
      if (failUpdate) throw "save settings: disk full";
      stored = { ...stored, ...Object.fromEntries(Object.entries(v).filter(([, x]) => x !== "")) };
    },
    GetSmartCommands: async () => null as any,
    AddSmartDir: async () => {
      throw "not found";
    },
    RemoveSmartDir: async () => undefined,
  };
  return { api, sent };
}

describe("settings view store", () => {
  it("a setter sends one member and reloads the view", async () => {
    const { api, sent } = fakeSettings();
    const store = createSettingsStore(api);
    expect(store.getState().view).toBeNull();
    await store.getState().setLanguage("en");
    expect(sent).toEqual([{ language: "en" }]);
    expect(store.getState().view).toMatchObject({ language: "en", theme: "dark" });
    expect(store.getState().smartCommands).toEqual([]);
  });

  it("a failed update is ignored; smart-folder failures reach the caller", async () => {
    const { api } = fakeSettings(true);
    const store = createSettingsStore(api);
    await expect(store.getState().setTheme("light")).resolves.toBeUndefined();
    expect(store.getState().view?.theme).toBe("dark");
    await expect(store.getState().addSmartDir("c", "/x", "remote")).rejects.toBe("not found");
  });

  it("the partial view leaves optional members out", () => {
    const v = SettingsView.createFrom({ theme: "light" });
    expect(v).toEqual({ theme: "light", activeProvider: "", language: "", hostKeyPolicy: "", customAccent: "", customMode: "", providers: [] });
  });
});
