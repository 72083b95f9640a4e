import { beforeEach, describe, expect, it, vi } from "vitest";
import { createTabStore } from "./tab_store";
import { createAssistantStore } from "./assistant_store";
import type { Tab } from "./tab_types";
import { afterFirstLoad, conversationSaveGapMs, parseSavedTabs, savedTabsOf, tabKeys, TabRestore, type TabOpeners } from "./restore";
import { createConnectionsStore } from "./connections_store";

beforeEach(() => localStorage.clear());

const tab = (sessionId: string, kind: Tab["kind"], connectionId = "", url?: string): Tab => ({ sessionId, title: sessionId, kind, connectionId, status: "connected", ...(url !== undefined ? { url } : {}) });

// Openers that open tabs in the store the way the controller does; "gone" connections fail.
function openers(tabs: ReturnType<typeof createTabStore>, log: string[] = []): TabOpeners {
  let n = 0;
  const add = (t: Omit<Tab, "sessionId">) => {
    const id = `s${++n}`;
    tabs.getState().openTab({ ...t, sessionId: id });
    return id;
  };
  return {
    local: async () => (log.push("local"), add({ title: "local", kind: "local", connectionId: "", status: "connecting" })),
    ssh: async (cid) => (log.push(`ssh ${cid}`), cid === "gone" ? null : add({ title: cid, kind: "ssh", connectionId: cid, status: "connecting" })),
    browser: (url) => (log.push(`browser ${url}`), add({ title: "web", kind: "browser", connectionId: "", status: "connected", url })),
    database: () => (log.push("database"), add({ title: "db", kind: "database", connectionId: "", status: "connected" })),
    settings: () => {
      log.push("settings");
      tabs.getState().openTab({ sessionId: "__settings__", title: "settings", kind: "settings", connectionId: "", status: "connected" });
    },
  };
}

describe("saved tabs", () => {
  it("leave the settings tab out and count the active position without it", () => {
    const tabs = [tab("__settings__", "settings"), tab("a", "local"), tab("b", "ssh", "c1"), tab("w", "browser", "", "https://x")];
    expect(savedTabsOf(tabs, "b")).toEqual({
      active: 1,
      tabs: [
        { connectionId: "", kind: "local" },
        { connectionId: "c1", kind: "ssh" },
        { connectionId: "", kind: "browser", url: "https://x" },
      ],
    });
    expect(savedTabsOf(tabs, "__settings__").active).toBe("settings");
    expect(savedTabsOf(tabs, null).active).toBe(-1);
  });

  it.each([
    ["a bare list", [{ kind: "local", connectionId: "" }], { active: -1, tabs: [{ kind: "local", connectionId: "" }] }],
    ["no object", "text", { active: -1, tabs: [] }],
    ["bad entries dropped, active kept on its tab", { active: 2, tabs: [{ kind: "nope" }, { kind: "local" }, { kind: "database", connectionId: 5 }] }, { active: 1, tabs: [{ kind: "local", connectionId: "" }, { kind: "database", connectionId: "" }] }],
    ["active on a dropped entry", { active: 0, tabs: [null, { kind: "local" }] }, { active: -1, tabs: [{ kind: "local", connectionId: "" }] }],
    ["settings", { active: "settings", tabs: [] }, { active: "settings", tabs: [] }],
  ])("read %s", (_name, raw, want) => {
    expect(parseSavedTabs(raw)).toEqual(want);
  });

  it("tab keys count earlier tabs of the same kind and connection", () => {
    const keys = tabKeys([tab("a", "ssh", "c1"), tab("b", "local"), tab("c", "ssh", "c1"), tab("d", "local"), tab("e", "ssh", "c2")]);
    expect([...keys.values()]).toEqual(["ssh:c1:0", "local::0", "ssh:c1:1", "local::1", "ssh:c2:0"]);
  });
});

describe("TabRestore", () => {
  it("opens the saved tabs in order, skips a deleted connection and activates the saved position", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: 2, tabs: [{ kind: "local", connectionId: "" }, { kind: "ssh", connectionId: "gone" }, { kind: "browser", connectionId: "", url: "https://b" }] }));
    const tabs = createTabStore();
    const log: string[] = [];
    await new TabRestore(tabs, createAssistantStore(async () => undefined)).restore(openers(tabs, log));
    expect(log).toEqual(["local", "ssh gone", "browser https://b"]);
    expect(tabs.getState().tabs.map((t) => t.kind)).toEqual(["local", "browser"]);
    expect(tabs.getState().activeId).toBe("s2");
  });

  it("runs at the first successful connection load after failed ones, and saving starts then", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: 0, tabs: [{ kind: "local", connectionId: "" }] }));
    let fails = 2;
    const connections = createConnectionsStore(async () => {
      if (fails-- > 0) throw "connection to the back end lost";
      return [];
    });
    const tabs = createTabStore();
    const restore = new TabRestore(tabs, createAssistantStore(async () => undefined));
    let runs = 0;
    afterFirstLoad(connections, () => {
      runs++;
      void restore.restore(openers(tabs));
    });
    for (let i = 0; i < 2; i++) await expect(connections.getState().reload()).rejects.toBe("connection to the back end lost");
    expect(runs).toBe(0);
    tabs.getState().openTab(tab("typed-early", "database"));
    expect(JSON.parse(localStorage.getItem("varnel.restoreTabs")!).tabs).toEqual([{ kind: "local", connectionId: "" }]);
    await connections.getState().reload();
    await connections.getState().reload();
    await Promise.resolve();
    expect(runs).toBe(1);
    await vi.waitFor(() => expect(restore.saving).toBe(true));
    expect(tabs.getState().tabs.map((t) => t.kind)).toEqual(["database", "local"]);
    expect(JSON.parse(localStorage.getItem("varnel.restoreTabs")!).tabs.map((t: { kind: string }) => t.kind)).toEqual(["database", "local"]);
  });

  it("a bare list restores its tabs and activates nothing itself", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify([{ kind: "database", connectionId: "" }, { kind: "local", connectionId: "" }]));
    const tabs = createTabStore();
    await new TabRestore(tabs, createAssistantStore(async () => undefined)).restore(openers(tabs));
    expect(tabs.getState().tabs.map((t) => t.kind)).toEqual(["database", "local"]);
    // The last opened tab stays active as opening left it.
    expect(tabs.getState().activeId).toBe("s2");
  });

  it("writes nothing before or while it runs, then saves every change", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: "settings", tabs: [{ kind: "local", connectionId: "" }] }));
    const tabs = createTabStore();
    const restore = new TabRestore(tabs, createAssistantStore(async () => undefined));
    tabs.getState().openTab(tab("early", "database"));
    tabs.getState().closeTab("early");
    const seen: Array<string | null> = [];
    const open = openers(tabs);
    const watched: TabOpeners = {
      ...open,
      local: async () => {
        const id = await open.local();
        seen.push(localStorage.getItem("varnel.restoreTabs"));
        return id;
      },
    };
    await restore.restore(watched);
    expect(seen).toEqual([JSON.stringify({ active: "settings", tabs: [{ kind: "local", connectionId: "" }] })]);
    expect(JSON.parse(localStorage.getItem("varnel.restoreTabs")!)).toEqual({ active: "settings", tabs: [{ connectionId: "", kind: "local" }] });
    tabs.getState().setActive("s1");
    expect(JSON.parse(localStorage.getItem("varnel.restoreTabs")!).active).toBe(0);
  });

  it("hands back the conversations of restored tabs under their new session ids", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: 0, tabs: [{ kind: "ssh", connectionId: "c1" }, { kind: "ssh", connectionId: "c1" }, { kind: "local", connectionId: "" }] }));
    localStorage.setItem(
      "varnel.aiConvs",
      JSON.stringify({
        convs: [
          { id: "k1", title: "second c1", tabKey: "ssh:c1:1", messages: [{ role: "user", content: "hi" }, { role: "tool", content: "x" }, { role: "assistant", content: "yo", extra: 1 }] },
          { id: "k2", tabKey: "ssh:c9:0", messages: [{ role: "user", content: "lost" }] },
          { id: "k3", tabKey: "local::0", messages: [] },
        ],
        active: [{ tabKey: "ssh:c1:1", convId: "k1" }, { tabKey: "local::0", convId: "k2" }],
        drafts: { k1: "draft", k2: "gone" },
      }),
    );
    const tabs = createTabStore();
    const ai = createAssistantStore(async () => undefined);
    await new TabRestore(tabs, ai).restore(openers(tabs));
    const s = ai.getState();
    expect(s.conversations).toEqual([
      { id: "k1", sessionId: "s2", title: "second c1", messages: [{ role: "user", content: "hi" }, { role: "assistant", content: "yo" }] },
      { id: "k3", sessionId: "s3", title: "", messages: [] },
    ]);
    expect(s.active).toEqual({ s2: "k1" });
    expect(s.drafts).toEqual({ k1: "draft" });
    expect(tabs.getState().activeId).toBe("s1");
    // Saving keeps only conversations with messages, keyed by tab.
    const saved = JSON.parse(localStorage.getItem("varnel.aiConvs")!);
    expect(saved.convs.map((c: any) => [c.id, c.tabKey])).toEqual([["k1", "ssh:c1:1"]]);
    expect(saved.active).toEqual([{ tabKey: "ssh:c1:1", convId: "k1" }]);
  });

  it("unreadable storage restores nothing and runs once", async () => {
    localStorage.setItem("varnel.restoreTabs", "{not json");
    const tabs = createTabStore();
    const log: string[] = [];
    const restore = new TabRestore(tabs, createAssistantStore(async () => undefined));
    await restore.restore(openers(tabs, log));
    localStorage.setItem("varnel.restoreTabs", JSON.stringify([{ kind: "local" }]));
    await restore.restore(openers(tabs, log));
    expect(log).toEqual([]);
    expect(restore.saving).toBe(true);
  });

  it("gathers a burst of conversation changes into one save, and a leaving page saves what is pending", async () => {
    localStorage.setItem("varnel.restoreTabs", JSON.stringify({ active: 0, tabs: [{ kind: "local", connectionId: "" }] }));
    const tabs = createTabStore();
    const ai = createAssistantStore(async () => undefined, () => "c1");
    await new TabRestore(tabs, ai).restore(openers(tabs));
    vi.useFakeTimers();
    try {
      const writes = vi.spyOn(Storage.prototype, "setItem");
      const convId = ai.getState().newConversation("s1");
      ai.getState().addMessages(convId, [{ role: "user", content: "q" }]);
      for (let i = 0; i < 50; i++) ai.getState().setDraft(convId, "typed".slice(0, (i % 5) + 1));
      expect(writes).not.toHaveBeenCalled();
      vi.advanceTimersByTime(conversationSaveGapMs);
      expect(writes.mock.calls.map(([key]) => key)).toEqual(["varnel.aiConvs"]);
      expect(JSON.parse(localStorage.getItem("varnel.aiConvs")!).drafts).toEqual({ c1: "typed" });

      ai.getState().setDraft(convId, "last words");
      window.dispatchEvent(new Event("pagehide"));
      expect(JSON.parse(localStorage.getItem("varnel.aiConvs")!).drafts).toEqual({ c1: "last words" });
      writes.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });
});
