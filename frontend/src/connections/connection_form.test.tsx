import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { ConnectionsAPI, type SavedConnection } from "../services/backend";
import { ConnectionForm } from "./connection_form";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.restoreAllMocks());

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

function type(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

it("a failed start after save-and-connect keeps the form open with the error, and the retry updates the stored entry", async () => {
  const saved: SavedConnection[] = [];
  vi.spyOn(ConnectionsAPI, "List").mockResolvedValue([]);
  vi.spyOn(ConnectionsAPI, "Save").mockImplementation(async (c) => {
    saved.push(c);
    return { ...c, id: c.id || "new-1", createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:00Z" } as Awaited<ReturnType<typeof ConnectionsAPI.Save>>;
  });
  let n = 0;
  vi.spyOn(ConnectionsAPI, "OpenSession").mockImplementation(async () => ({ id: `s${++n}` }) as Awaited<ReturnType<typeof ConnectionsAPI.OpenSession>>);
  const outcomes = ["ssh: unable to authenticate: permission denied (password)", null];
  const onConnected = vi.fn(async () => outcomes.shift() ?? null);

  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<ConnectionForm editing={null} onConnected={onConnected} onSaved={() => {}} onCancel={() => {}} />));
  act(() => type(host.querySelector('input[name="user"]')!, "ops"));
  const connect = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "保存并连接")!;

  act(() => connect().click());
  await settle();
  // The refusal reads as a sentence, with the back end's text kept below it.
  expect(host.querySelector(".conn-form-error .error-sentence")?.textContent).toBe("服务器拒绝了登录，请检查用户名和密码（或密钥）。");
  expect(host.querySelector(".conn-form-error .error-detail")?.textContent).toBe("ssh: unable to authenticate: permission denied (password)");
  expect(connect().disabled).toBe(false);

  act(() => connect().click());
  await settle();
  expect(saved.map((c) => c.id)).toEqual(["", "new-1"]);
  expect(saved[1].createdAt).toBe("2026-01-01T00:00:00Z");
  expect(onConnected.mock.calls).toEqual([
    ["s1", "new-1", "localhost"],
    ["s2", "new-1", "localhost"],
  ]);
  expect(host.querySelector(".conn-form-error")).toBeNull();
  act(() => root.unmount());
  host.remove();
});
