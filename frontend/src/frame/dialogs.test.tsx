import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Dialogs } from "./Dialogs";
import { confirmDialog, promptDialog } from "../stores/dialog_store";
import { registerPaneVisibility } from "../ui/panes";
import { ContextMenu } from "./ContextMenu";
import { registerCopyPaste } from "../stores/context_menu_store";
import { platformClasses } from "./platform";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let panes: string[];

beforeEach(() => {
  panes = [];
  registerPaneVisibility(() => panes.push("hide"), () => panes.push("show"));
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root.render(
      <>
        <Dialogs />
        <ContextMenu />
      </>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const press = (key: string) => void window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("shared dialogs", () => {
  it("a confirmation answers OK, Cancel, Escape and a press beside it, hiding panes meanwhile", async () => {
    const cases: Array<[() => void, boolean]> = [
      [() => button("确定").click(), true],
      [() => button("取消").click(), false],
      [() => press("Escape"), false],
      [() => host.querySelector(".modal-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })), false],
    ];
    for (const [answer, want] of cases) {
      let got: Promise<boolean>;
      act(() => void (got = confirmDialog("sure?")));
      expect(host.querySelector(".dialog-message")?.textContent).toBe("sure?");
      act(() => answer());
      await expect(got!).resolves.toBe(want);
      expect(host.querySelector(".modal")).toBeNull();
    }
    expect(panes).toEqual(["hide", "show", "hide", "show", "hide", "show", "hide", "show"]);
  });

  it("a strict dialog ignores a press beside it; Escape cancels it like every dialog", async () => {
    let got: Promise<boolean>;
    act(() => void (got = confirmDialog("strict", { strict: true })));
    act(() => void host.querySelector(".modal-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(host.querySelector(".modal")).not.toBeNull();
    act(() => press("Escape"));
    await expect(got!).resolves.toBe(false);
  });

  it("a dialog takes the keyboard: first field focused, Tab kept inside, focus given back on closing", async () => {
    const terminal = document.createElement("textarea");
    const behind = document.createElement("input");
    document.body.append(terminal, behind);
    terminal.focus();
    let got: Promise<string | null>;
    act(() => void (got = promptDialog("name?", "x")));
    const input = host.querySelector(".modal input") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    const tab = (shiftKey: boolean) =>
      act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true })));
    // Field, Cancel, OK, then round to the field; Shift+Tab goes back past the start.
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push(document.activeElement!.textContent || document.activeElement!.tagName);
      tab(false);
    }
    expect([...seen, document.activeElement?.tagName]).toEqual(["INPUT", "取消", "确定", "INPUT"]);
    tab(true);
    expect(document.activeElement?.textContent).toBe("确定");
    act(() => press("Escape"));
    await expect(got!).resolves.toBeNull();
    expect(document.activeElement).toBe(terminal);
    terminal.remove();
    behind.remove();
  });

  it("the changed-host-key question starts on Cancel, so Enter refuses the new key", async () => {
    const { hostKeyQuestions } = await import("../terminal/host_key_questions");
    let got: Promise<boolean>;
    act(() => void (got = hostKeyQuestions.confirmHostKey({ host: "h:22", expected: "SHA256:old", got: "SHA256:new" })));
    await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    expect(document.activeElement?.textContent).toBe("取消");
    // Enter on a focused button presses it: the browser turns it into that button's click.
    act(() => (document.activeElement as HTMLButtonElement).click());
    await expect(got!).resolves.toBe(false);
    // Trusting is one Tab away, then a deliberate press.
    act(() => void (got = hostKeyQuestions.confirmHostKey({ host: "h:22", expected: "SHA256:old", got: "SHA256:new" })));
    await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true })));
    expect(document.activeElement?.textContent).toBe("确定");
    act(() => (document.activeElement as HTMLButtonElement).click());
    await expect(got!).resolves.toBe(true);
  });

  it("a command to confirm is shown as typed, invisible characters named, with the focus on Cancel", async () => {
    let got: Promise<boolean>;
    // A right-to-left override and a zero-width space would make the drawn text differ from
    // the typed text; runs of blanks and line ends must survive.
    const command = "echo  safe\u202E# ft- mr\u200B\nls\t-la";
    act(() => void (got = confirmDialog("run?", { strict: true, detail: command, cancelFirst: true })));
    await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    const detail = host.querySelector('[data-dialog="detail"]')!;
    expect(detail.tagName).toBe("PRE");
    expect(detail.textContent).toBe("echo  safe<U+202E># ft- mr<U+200B>\nls\t-la");
    expect([...detail.querySelectorAll(".dialog-hidden-char")].map((e) => e.textContent)).toEqual(["<U+202E>", "<U+200B>"]);
    expect(document.activeElement?.textContent).toBe("取消");
    act(() => button("取消").click());
    await expect(got!).resolves.toBe(false);
  });

  it("a text prompt starts from its default, Enter confirms, Cancel gives nothing", async () => {
    let got: Promise<string | null>;
    act(() => void (got = promptDialog("name?", "old")));
    const input = host.querySelector("input")!;
    expect(input.value).toBe("old");
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(input, "new name");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await expect(got!).resolves.toBe("new name");
    act(() => void (got = promptDialog("again")));
    act(() => button("取消").click());
    await expect(got!).resolves.toBeNull();
  });
});

describe("copy-and-paste menu", () => {
  it("opens on a registered element's descendants with copy disabled without a selection; each item gives the keyboard back", async () => {
    const term = document.createElement("div");
    const inner = document.createElement("span");
    term.appendChild(inner);
    document.body.appendChild(term);
    const pasted: string[] = [];
    let selected = false;
    const off = registerCopyPaste(term, {
      copy: () => pasted.push("copied"),
      paste: (t) => pasted.push(t),
      hasSelection: () => selected,
      focus: () => pasted.push("focus"),
    });
    Object.defineProperty(navigator, "clipboard", { value: { readText: async () => "from web" }, configurable: true });

    const right = (el: Element) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 20 });
      act(() => void el.dispatchEvent(e));
      return e.defaultPrevented;
    };
    expect(right(inner)).toBe(true);
    expect(button("复制").disabled).toBe(true);
    await act(async () => button("粘贴").click());
    expect(pasted).toEqual(["focus", "from web"]);
    expect(host.querySelector(".ctx-menu")).toBeNull();

    selected = true;
    right(inner);
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    act(() => void button("复制").dispatchEvent(press));
    expect(press.defaultPrevented, "a press on the menu keeps the focus where it is").toBe(true);
    act(() => button("复制").click());
    expect(pasted).toEqual(["focus", "from web", "copied", "focus"]);

    right(inner);
    expect(right(document.body)).toBe(false);
    expect(host.querySelector(".ctx-menu")).toBeNull();
    off();
    expect(right(inner)).toBe(false);
    term.remove();
  });
});

describe("platform marks", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", ["is-mac"]],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", ["is-linux", "is-frameless"]],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", []],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", ["is-windows", "is-frameless"]],
  ])("%s", (ua, want) => {
    expect(platformClasses(ua)).toEqual(want);
  });
});
