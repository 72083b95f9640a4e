// The copy-and-paste menu of terminal elements: each terminal registers its element with
// three actions, and one menu for the page opens on a right click inside a registered element.

import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { readClipboard } from "./clipboard";

export interface CopyPasteActions {
  hasSelection(): boolean;
  copy(): void;
  paste(text: string): void;
}

const registered = new Map<Element, CopyPasteActions>();

export function registerCopyPaste(element: Element, actions: CopyPasteActions): () => void {
  registered.set(element, actions);
  return () => {
    if (registered.get(element) === actions) registered.delete(element);
  };
}

function nearestRegistered(start: EventTarget | null): CopyPasteActions | null {
  for (let el = start instanceof Element ? start : null; el; el = el.parentElement) {
    const actions = registered.get(el);
    if (actions) return actions;
  }
  return null;
}

interface OpenMenu {
  x: number;
  y: number;
  actions: CopyPasteActions;
  canCopy: boolean;
}

// Mounted once; listens on the whole page.
export function CopyPasteMenu({ onOpenChange }: { onOpenChange?: (open: boolean) => void }) {
  const t = useTranslate();
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onContext = (e: MouseEvent) => {
      const actions = nearestRegistered(e.target);
      if (!actions) {
        setMenu(null);
        return;
      }
      e.preventDefault();
      setMenu({ x: e.clientX, y: e.clientY, actions, canCopy: actions.hasSelection() });
    };
    const onDown = (e: MouseEvent) => {
      if (e.button === 2) return;
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      setMenu(null);
    };
    document.addEventListener("contextmenu", onContext);
    document.addEventListener("mousedown", onDown, true);
    return () => {
      document.removeEventListener("contextmenu", onContext);
      document.removeEventListener("mousedown", onDown, true);
    };
  }, []);

  useEffect(() => onOpenChange?.(menu !== null), [menu, onOpenChange]);

  if (!menu) return null;
  const run = (fn: () => void) => {
    setMenu(null);
    fn();
  };
  return (
    <div ref={ref} className="ctx-menu" style={{ left: menu.x, top: menu.y }} role="menu">
      <button role="menuitem" disabled={!menu.canCopy} onClick={() => run(() => menu.actions.copy())}>
        {t("ctx.copy")}
      </button>
      <button role="menuitem" onClick={() => run(() => void readClipboard().then((text) => menu.actions.paste(text)))}>
        {t("ctx.paste")}
      </button>
    </div>
  );
}
