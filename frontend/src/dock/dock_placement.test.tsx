import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { Dock } from "./Dock";
import { editorStore } from "./editor_store";
import type { Tab, TabKind } from "../stores/tab_types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tab = (kind: TabKind): Tab => ({ sessionId: `t-${kind}`, title: kind, connectionId: "", status: "connected", kind });

afterEach(() => editorStore.setState({ editors: [] }));

it("the dock shows under terminal tabs only and keeps its items built under the others", () => {
  editorStore.getState().open("text", "t-ssh", "/etc/hosts", "hosts", "127.0.0.1 localhost");
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  const dock = () => host.querySelector("[data-dock]") as HTMLElement;
  const cases: Array<[Tab | undefined, boolean]> = [
    [tab("ssh"), true],
    [tab("settings"), false],
    [tab("database"), false],
    [tab("browser"), false],
    // Another terminal tab did not open the editor.
    [tab("local"), false],
    // With no tab open the dock is all the workspace holds.
    [undefined, true],
  ];
  act(() => root.render(<Dock tab={tab("ssh")} />));
  const item = host.querySelector("[data-dock-item]");
  expect(item).not.toBeNull();
  for (const [active, visible] of cases) {
    act(() => root.render(<Dock tab={active} />));
    expect([active?.kind, !dock().hidden]).toEqual([active?.kind, visible]);
    // The editor's element is never rebuilt while hidden, so its text and state survive.
    expect(host.querySelector("[data-dock-item]")).toBe(item);
  }
  act(() => root.unmount());
  host.remove();
});

it("each terminal tab shows only the dock items it opened, and finds them as it left them", () => {
  const a: Tab = { sessionId: "host-a", title: "a", connectionId: "", status: "connected", kind: "ssh" };
  const b: Tab = { sessionId: "host-b", title: "b", connectionId: "", status: "connected", kind: "ssh" };
  const local: Tab = { sessionId: "local-1", title: "l", connectionId: "", status: "connected", kind: "local" };
  editorStore.getState().open("text", "host-a", "/etc/hosts", "hosts-a", "a");
  editorStore.getState().open("text", "host-a", "/etc/motd", "motd-a", "a");
  editorStore.getState().open("text", "host-b", "/etc/hosts", "hosts-b", "b");
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  const strip = () => [...host.querySelectorAll(".dock-tab")].map((e) => e.textContent);
  const shown = () => host.querySelector(".dock-tab.active")?.textContent;
  const dock = () => host.querySelector("[data-dock]") as HTMLElement;
  act(() => root.render(<Dock tab={a} />));
  const items = [...host.querySelectorAll("[data-dock-item]")];
  expect(strip()).toEqual(["hosts-a", "motd-a", "hosts-b"].filter((n) => n.endsWith("-a")));
  // The last opened is shown; the user picks the first one of host A.
  act(() => (host.querySelector(".dock-tab") as HTMLElement).click());
  expect(shown()).toBe("hosts-a");
  act(() => root.render(<Dock tab={b} />));
  expect([strip(), shown(), dock().hidden]).toEqual([["hosts-b"], "hosts-b", false]);
  // A local terminal opened nothing: the dock is not drawn under it.
  act(() => root.render(<Dock tab={local} />));
  expect(dock().hidden).toBe(true);
  act(() => root.render(<Dock tab={a} />));
  expect([strip(), shown()]).toEqual([["hosts-a", "motd-a"], "hosts-a"]);
  // Nothing was rebuilt on the way.
  expect([...host.querySelectorAll("[data-dock-item]")]).toEqual(items);
  act(() => root.unmount());
  host.remove();
});
