import { describe, expect, it } from "vitest";
import { Connection, SettingsView, type SmartCommand } from "../services/backend";
import { createBrowserSettingsStore } from "../stores/browser_settings_store";
import { addDir, editableCommands, filterForSettings, groupForSettings, moveCommand, pasteCommand } from "./connection_list";
import { draftFromView, groupThousands, stepFontSize } from "./draft";
import { fileLabel } from "./ContainersPage";
import { connectionName } from "../connections/picker_model";

const conn = (id: string, name: string, group = "", host = "h", user = "u") => Connection.createFrom({ id, name, group, host, user });

describe("settings page models", () => {
  it("filters by group too and puts the ungrouped first, others in locale order, store order inside", () => {
    const list = [conn("1", "web", "prod"), conn("2", "db", ""), conn("3", "cache", "dev"), conn("4", "api", "prod")];
    expect(filterForSettings(list, "  PROD ").map((c) => c.id)).toEqual(["1", "4"]);
    expect(groupForSettings(list).map((g) => [g.name, g.connections.map((c) => c.id)])).toEqual([
      ["", ["2"]],
      ["dev", ["3"]],
      ["prod", ["1", "4"]],
    ]);
  });

  it("edits the smart-command list", () => {
    const stored: SmartCommand[] = [
      { id: "claude", name: "Claude", command: "claude", builtin: true },
      { id: "x", command: "htop", dirs: [{ path: "/a", kind: "remote" }] },
      { id: "y", name: "Y", command: "top" },
    ];
    const list = editableCommands(stored);
    expect(list.map((c) => c.id)).toEqual(["x", "y"]);
    expect(list[1]).toEqual({ id: "y", name: "Y", command: "top", dirs: [], background: false });
    expect(addDir(list, "x", " /a ")).toEqual(list); // already there
    expect(addDir(list, "x", "~/p")[0].dirs).toEqual([
      { path: "/a", kind: "remote" },
      { path: "~/p", kind: "local" },
    ]);
    expect(moveCommand(list, "y", "x").map((c) => c.id)).toEqual(["y", "x"]);
    expect(pasteCommand("run ", 4, 4, "a\\\n  b\nc")).toBe("run a b c");
    expect(pasteCommand("run", 3, 3, "single")).toBeNull();
  });

  it("fills the working copy's defaults and steps the font size within its bounds", () => {
    const d = draftFromView(SettingsView.createFrom({ hostKeyPolicy: "tofu", providers: [{ id: "p", name: "P", baseUrl: "b", model: "m", hasKey: true }] }));
    expect([d.theme, d.language, d.customMode, d.aiDefaultMode, d.terminalFontSize, d.terminalScrollback]).toEqual(["dark", "zh", "system", "auto", 13, 10000]);
    expect(d.providers[0].models).toEqual(["m"]);
    expect([stepFontSize(32, 1), stepFontSize(8, -1), stepFontSize(13, 1)]).toEqual([32, 8, 14]);
    expect(groupThousands(100000)).toBe("100 000");
    expect(connectionName(conn("1", "", "", "10.0.0.5", "root"))).toBe("root@10.0.0.5");
    expect([fileLabel("/tmp/img.tar"), fileLabel("img.tar")]).toEqual(["img.tar", "img.tar"]);
  });

  it("keeps favourites unique and trimmed and sends the whole record", async () => {
    const sent: unknown[] = [];
    const store = createBrowserSettingsStore({
      GetBrowserSettings: async () => ({ home: "https://h", favorites: ["https://a"] }),
      SetBrowserSettings: async (s) => {
        sent.push(structuredClone(s));
      },
    });
    await store.getState().load();
    store.getState().addFavorite(" https://a ");
    store.getState().addFavorite("  ");
    expect(sent).toEqual([]);
    store.getState().toggleFavorite(" https://b ");
    store.getState().toggleFavorite("https://a");
    store.getState().setHome("  https://home  ");
    expect(sent).toEqual([
      { home: "https://h", favorites: ["https://a", "https://b"] },
      { home: "https://h", favorites: ["https://b"] },
      { home: "https://home", favorites: ["https://b"] },
    ]);
  });
});
