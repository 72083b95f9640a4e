// Slow actions where the user pressed: a spinner while they run, then how they ended
// (success included), with the back end's error as a sentence above its own text.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { ContainersAPI, DatabaseAPI, PluginsAPI, SettingsAPI } from "./services/backend";
import type { ContainerView, DatabaseView } from "./gen/models";
import type { Tab } from "./stores/tab_types";
import { ContainersPanel } from "./containers/ContainersPanel";
import { DatabasePage } from "./settings/database_page";
import { AiProviderEditor } from "./settings/AiProviderEditor";
import { PluginsPage } from "./settings/PluginsPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.restoreAllMocks());

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

// A call that answers when the test says.
function held<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function mount(node: React.ReactNode): { host: HTMLElement; root: Root; done(): void } {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(node));
  return {
    host,
    root,
    done: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}

const box = { id: "c1", name: "web", image: "busybox", state: "running", status: "Up 3 minutes" } as ContainerView;
const tab: Tab = { sessionId: "s1", title: "box", connectionId: "", kind: "ssh", status: "connected" };

it("a container's stop spins on its button, then says it stopped; a failure shows the sentence and the text", async () => {
  vi.spyOn(ContainersAPI, "Availability").mockResolvedValue(true);
  vi.spyOn(ContainersAPI, "StartPoll").mockResolvedValue(undefined);
  vi.spyOn(ContainersAPI, "StopPoll").mockResolvedValue(undefined);
  let state = "running";
  vi.spyOn(ContainersAPI, "ListContainers").mockImplementation(async () => [{ ...box, state }]);
  const stop = held<void>();
  vi.spyOn(ContainersAPI, "StopContainer").mockReturnValue(stop.promise);
  const { host, done } = mount(<ContainersPanel tab={tab} />);
  await settle();
  const button = (act: string) => host.querySelector<HTMLButtonElement>(`[data-container="web"] [data-act="${act}"]`)!;

  act(() => button("stop").click());
  expect(button("stop").querySelector("[data-spinner]")).not.toBeNull();
  expect(button("restart").querySelector("[data-spinner]")).toBeNull();
  expect(button("restart").disabled).toBe(true);
  expect(host.querySelector("[data-containers-busy]")).not.toBeNull();
  expect(host.querySelector("[data-containers-done]")).toBeNull();

  state = "exited";
  await act(async () => stop.resolve());
  await settle();
  expect(host.querySelector("[data-spinner]")).toBeNull();
  expect(host.querySelector("[data-containers-done]")?.textContent).toBe(" 已停止“web”");
  expect(button("start").disabled).toBe(false);

  vi.spyOn(ContainersAPI, "StartContainer").mockRejectedValue("docker: Error response from daemon: No such container: c1");
  act(() => button("start").click());
  await settle();
  expect(host.querySelector("[data-containers-done]")).toBeNull();
  const error = host.querySelector("[data-containers-error]")!;
  expect(error.querySelector(".error-sentence")?.textContent).toBe("容器、镜像或网络不存在。");
  expect(error.querySelector(".error-detail")?.textContent).toBe("docker: Error response from daemon: No such container: c1");
  done();
});

it("a database connection's test spins on its row and then shows that it connected", async () => {
  const view = { id: "d1", name: "pg", kind: "postgres", host: "db", port: 5432, user: "u", database: "app", hasPassword: true } as DatabaseView;
  vi.spyOn(DatabaseAPI, "List").mockResolvedValue([view]);
  const test = held<{ ok: boolean; message: string }>();
  vi.spyOn(DatabaseAPI, "Test").mockReturnValue(test.promise as ReturnType<typeof DatabaseAPI.Test>);
  const setError = vi.fn();
  const { host, done } = mount(<DatabasePage setError={setError} setBusy={() => {}} />);
  await settle();
  const button = () => host.querySelector<HTMLButtonElement>('[data-db-connection="d1"] [data-action="test"]')!;

  act(() => button().click());
  expect(button().querySelector("[data-spinner]")).not.toBeNull();
  expect(button().textContent).toBe("测试中…");
  await act(async () => test.resolve({ ok: true, message: "connected (12ms)" }));
  expect(button().querySelector("[data-spinner]")).toBeNull();
  expect(host.querySelector('[data-db-connection="d1"] [data-db-test="ok"]')?.textContent).toBe(" 连接成功（12 ms）");
  expect(setError.mock.calls[setError.mock.calls.length - 1]).toEqual([""]);
  done();
});

it("a model endpoint's test spins on its button, and an unreachable endpoint reads as a sentence over the text", async () => {
  vi.spyOn(SettingsAPI, "Update").mockResolvedValue(undefined as never);
  const call = held<{ ok: boolean; message: string }>();
  vi.spyOn(SettingsAPI, "TestProvider").mockReturnValue(call.promise as ReturnType<typeof SettingsAPI.TestProvider>);
  const editing = { id: "p1", name: "local", kind: "openai", baseUrl: "http://127.0.0.1:1/v1", model: "m", models: ["m"], context: 0, hasKey: false };
  const { host, done } = mount(<AiProviderEditor editing={editing} busy={false} onSaved={async () => {}} onCancel={() => {}} />);
  const button = () => host.querySelector<HTMLButtonElement>('[data-action="test"]')!;

  act(() => button().click());
  await settle();
  expect(button().querySelector("[data-spinner]")).not.toBeNull();
  const text = "llm: call api: http: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
  await act(async () => call.resolve({ ok: false, message: text }));
  expect(button().querySelector("[data-spinner]")).toBeNull();
  expect(host.querySelector(".ai-editor-result .error-sentence")?.textContent).toBe("无法连接到模型服务，请检查接口地址和网络。");
  expect(host.querySelector(".ai-editor-result .error-detail")?.textContent).toBe(text);
  done();
});

it("the plug-ins page's two refresh buttons spin while their lists load", async () => {
  const status = held<never>();
  const offered = held<string[]>();
  vi.spyOn(PluginsAPI, "Status").mockReturnValue(status.promise as ReturnType<typeof PluginsAPI.Status>);
  vi.spyOn(PluginsAPI, "Available").mockReturnValue(offered.promise as ReturnType<typeof PluginsAPI.Available>);
  const { host, done } = mount(<PluginsPage />);
  const button = (action: string) => host.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!;

  for (const action of ["refresh-status", "refresh-available"]) {
    expect([action, button(action).disabled, button(action).querySelector("[data-spinner]") !== null]).toEqual([action, true, true]);
  }
  await act(async () => status.reject(new Error("plugins: not loaded")));
  await act(async () => offered.resolve(["everything"]));
  for (const action of ["refresh-status", "refresh-available"]) {
    expect([action, button(action).disabled, button(action).querySelector("[data-spinner]") !== null]).toEqual([action, false, false]);
  }
  done();
});
