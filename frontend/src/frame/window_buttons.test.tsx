import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { setLanguage } from "../i18n/translate";
import { WindowButtons } from "./WindowButtons";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => setLanguage("zh"));

it.each([
  ["zh", ["最小化", "最大化", "关闭窗口"]],
  ["en", ["Minimize", "Maximize", "Close window"]],
])("names the window buttons in the page's language (%s)", (language, names) => {
  setLanguage(language);
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<WindowButtons />));
  const buttons = [...host.querySelectorAll("button")];
  expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(names);
  expect(buttons.map((b) => b.dataset.win)).toEqual(["minimise", "maximise", "close"]);
  act(() => root.unmount());
});
