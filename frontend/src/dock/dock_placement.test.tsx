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
    [tab("local"), true],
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
