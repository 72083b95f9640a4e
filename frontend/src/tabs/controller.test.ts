import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../runtime/calls";
import { methodIds } from "../gen/method_ids";
import type { Transport } from "../runtime/transport";
import { Connection } from "../services/backend";
import { noticeStore } from "../stores/notice_store";
import { overlayStore } from "../stores/overlay_store";
import { dialogStore } from "../stores/dialog_store";
import { assistantStore } from "../stores/assistant_store";
import { connectionsStore } from "../stores/connections_store";
import { tabStore } from "../stores/tab_store";
import { closeTab, connectSaved, connectWithPassword, deleteConnection, newLocalTerminal, openBrowserTab, openSettings } from "./controller";

// The back end as a table from "Service.Method" to a function of the arguments; a thrown
// text becomes the call's error. Every call is recorded.
type Answer = (...args: any[]) => unknown;
let calls: Array<[string, unknown[]]> = [];
function backend(table: Record<string, Answer>) {
  const byId = new Map(Object.keys(table).map((name) => [methodIds[name], name]));
  const t: Transport = {
    async request(msg: any) {
      const name = byId.get(msg.m) ?? `#${msg.m}`;
      calls.push([name, msg.a]);
      const f = table[name];
      if (!f) return { t: "ret", id: msg.id, ok: false, e: `unknown method id ${msg.m}` };
      try {
        return { t: "ret", id: msg.id, ok: true, r: await f(...msg.a) };
      } catch (e) {
        return { t: "ret", id: msg.id, ok: false, e: String(e) };
      }
    },
    post() {},
  };
  setTransport(t);
}

const info = (id: string) => ({ id, host: "h", user: "u", title: "h", kind: "ssh", cols: 80, rows: 24 });
const saved = Connection.createFrom({ id: "c1", name: "", host: "srv1", user: "ops", port: 22, authMode: "password" });

beforeEach(() => {
  calls = [];
  tabStore.setState({ tabs: [], activeId: null, selections: {} });
  noticeStore.getState().clear();
  overlayStore.setState({ connectionForm: null, passwordFor: null });
});
afterEach(() => setTransport(null));

describe("connecting a saved connection", () => {
  it.each([
    ["secret required: private key", { connectionForm: "c1", passwordFor: null }, ""],
    ["secret required: password", { connectionForm: null, passwordFor: saved }, ""],
    ["too many open sessions", { connectionForm: null, passwordFor: null }, "too many open sessions"],
  ])("a failure %j", async (error, overlays, notice) => {
    backend({ "ConnectionsAPI.OpenSession": () => { throw error; } });
    expect(await connectSaved(saved)).toBeNull();
    expect(overlayStore.getState()).toMatchObject(overlays);
    expect(noticeStore.getState().message).toBe(notice);
    expect(tabStore.getState().tabs).toEqual([]);
  });

  it("opens an SSH tab titled by name, else host, and clears an old notice", async () => {
    backend({ "ConnectionsAPI.OpenSession": () => info("s1") });
    noticeStore.getState().show("old");
    await connectSaved(saved);
    await connectSaved({ ...saved, name: "prod" });
    expect(calls[0]).toEqual(["ConnectionsAPI.OpenSession", ["c1", 80, 24]]);
    expect(tabStore.getState().tabs.map((t) => [t.title, t.kind, t.connectionId, t.status])).toEqual([
      ["srv1", "ssh", "c1", "connecting"],
      ["prod", "ssh", "c1", "connecting"],
    ]);
    expect(noticeStore.getState().message).toBe("");
  });

  it("the password prompt sends only the password and shows its own failures", async () => {
    let fail = true;
    backend({
      "ConnectionsAPI.OpenSessionWithSecret": () => {
        if (fail) throw "authentication failed";
        return info("s2");
      },
    });
    overlayStore.getState().openPasswordPrompt(saved);
    await expect(connectWithPassword(saved, "pw")).rejects.toBe("authentication failed");
    expect(overlayStore.getState().passwordFor).toBe(saved);
    expect(noticeStore.getState().message).toBe("");
    fail = false;
    await connectWithPassword(saved, "pw");
    expect(calls[calls.length - 1]).toEqual(["ConnectionsAPI.OpenSessionWithSecret", ["c1", { password: "pw" }, 80, 24]]);
    expect(overlayStore.getState().passwordFor).toBeNull();
    expect(tabStore.getState().activeId).toBe("s2");
  });
});

describe("opening and closing tabs", () => {
  it("a local terminal opens as connecting; a failure goes to the banner", async () => {
    backend({ "SessionsAPI.OpenLocal": () => info("L1") });
    await newLocalTerminal();
    expect(tabStore.getState().tabs[0]).toMatchObject({ sessionId: "L1", kind: "local", connectionId: "", status: "connecting", title: "本地终端" });
    backend({ "SessionsAPI.OpenLocal": () => { throw "no usable local shell found"; } });
    expect(await newLocalTerminal()).toBeNull();
    expect(noticeStore.getState().message).toBe("no usable local shell found");
  });

  it("closing a terminal disconnects it (failure ignored) and drops its assistant state", async () => {
    backend({ "SessionsAPI.Disconnect": () => { throw "session not found"; }, "AiAPI.DropConversation": () => null });
    tabStore.getState().openTab({ sessionId: "T1", title: "t", connectionId: "", kind: "local", status: "connected" });
    assistantStore.setState({ conversations: [{ id: "k", sessionId: "T1", title: "", messages: [] }], active: { T1: "k" }, drafts: {}, streams: [] });
    await closeTab("T1");
    expect(calls.map((c) => c[0])).toContain("SessionsAPI.Disconnect");
    expect(tabStore.getState().tabs).toEqual([]);
    expect(assistantStore.getState().conversations).toEqual([]);
    expect(noticeStore.getState().message).toBe("");
  });

  it("closing a browser tab closes and hides its pane", async () => {
    backend({ "BrowserAPI.CloseTab": () => null, "BrowserAPI.Hide": () => null });
    const id = openBrowserTab("https://example.org");
    expect(tabStore.getState().tabs[0]).toMatchObject({ kind: "browser", status: "connected", url: "https://example.org" });
    await closeTab(id);
    expect(calls).toEqual([["BrowserAPI.CloseTab", [id]], ["BrowserAPI.Hide", [id]]]);
  });

  it("settings opens once and is activated again", () => {
    openSettings();
    openBrowserTab();
    openSettings("connections");
    expect(tabStore.getState().tabs.filter((t) => t.kind === "settings")).toHaveLength(1);
    expect(tabStore.getState().activeId).toBe("__settings__");
  });
});

describe("deleting a saved connection", () => {
  it("asks first, then deletes and reloads the list", async () => {
    let list = [saved];
    backend({ "ConnectionsAPI.Delete": () => ((list = []), null), "ConnectionsAPI.List": () => list });
    const refused = deleteConnection(saved);
    expect(dialogStore.getState().dialog).toMatchObject({ kind: "confirm", message: "确定删除连接“srv1”？" });
    (dialogStore.getState().dialog as any).resolve(false);
    await refused;
    expect(calls).toEqual([]);
    const accepted = deleteConnection(saved);
    (dialogStore.getState().dialog as any).resolve(true);
    await accepted;
    expect(calls.map((c) => c[0])).toEqual(["ConnectionsAPI.Delete", "ConnectionsAPI.List"]);
    expect(connectionsStore.getState().connections).toEqual([]);
  });
});
