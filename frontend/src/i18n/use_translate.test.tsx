import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { setLanguage } from "./translate";
import { useTranslate } from "./use_translate";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function CloseLabel() {
  const t = useTranslate();
  return <span>{t("tab.close")}</span>;
}

afterEach(() => setLanguage("zh"));

it("redraws a mounted screen when the language changes", () => {
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<CloseLabel />));
  expect(host.textContent).toBe("关闭");
  act(() => setLanguage("en"));
  expect(host.textContent).toBe("Close");
  act(() => setLanguage("zh"));
  expect(host.textContent).toBe("关闭");
  act(() => root.unmount());
});
