import { act, StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import "./frame_parts";
import { frameSlot } from "../tabs/content_registry";
import { askedDialog, setHostLink, type HostDialog } from "../runtime/host_link";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fileDialog = (id: number): HostDialog => ({ id, kind: "open-file", title: `pick ${id}`, filters: [] });

it("a host file dialog replaced or cancelled is answered exactly once, also under strict mode", () => {
  const posts: unknown[] = [];
  setHostLink({ post: (m) => void posts.push(m), token: () => "" });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() =>
    root.render(
      <StrictMode>
        {frameSlot("overlay").map((Slot, i) => (
          <Slot key={i} tab={undefined} />
        ))}
      </StrictMode>,
    ),
  );

  act(() => askedDialog(fileDialog(1)));
  act(() => askedDialog(fileDialog(2)));
  expect(posts).toEqual([{ t: "dialog-ret", id: 1, ok: false }]);
  expect(document.querySelector("#host-dialog-title")?.textContent).toBe("pick 2");

  const cancel = document.querySelector(".host-dialog .dialog-buttons button") as HTMLButtonElement;
  act(() => cancel.click());
  act(() => askedDialog(fileDialog(3)));
  expect(posts).toEqual([
    { t: "dialog-ret", id: 1, ok: false },
    { t: "dialog-ret", id: 2, ok: false },
  ]);

  act(() => root.unmount());
  host.remove();
  setHostLink(null);
});
