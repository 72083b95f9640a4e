// The copy-and-paste menu at the pointer; any mouse press closes it.
import { useEffect } from "react";
import { useTranslate } from "../i18n/use_translate";
import { closeContextMenu, onContextMenuEvent, useContextMenu } from "../stores/context_menu_store";
import { readClipboard } from "../terminal/clipboard";
import { usePaneGuard } from "../ui/panes";

export function ContextMenu() {
  const menu = useContextMenu();
  const t = useTranslate();
  usePaneGuard(menu !== null);

  useEffect(() => {
    document.addEventListener("contextmenu", onContextMenuEvent);
    return () => document.removeEventListener("contextmenu", onContextMenuEvent);
  }, []);
  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if ((e.target as Element | null)?.closest?.(".ctx-menu")) return;
      closeContextMenu();
    };
    document.addEventListener("mousedown", close, true);
    return () => document.removeEventListener("mousedown", close, true);
  }, [menu]);

  if (!menu) return null;
  const x = Math.min(menu.x, window.innerWidth - 160);
  const y = Math.min(menu.y, window.innerHeight - 80);
  return (
    // A press on the menu leaves the keyboard with the terminal.
    <div className="ctx-menu popup" data-no-drag style={{ left: x, top: y }} role="menu" onMouseDown={(e) => e.preventDefault()}>
      <button
        role="menuitem"
        disabled={!menu.canCopy}
        onClick={() => {
          menu.target.copy();
          closeContextMenu();
          menu.target.focus();
        }}
      >
        {t("ctx.copy")}
      </button>
      <button
        role="menuitem"
        onClick={async () => {
          closeContextMenu();
          menu.target.focus();
          menu.target.paste(await readClipboard());
        }}
      >
        {t("ctx.paste")}
      </button>
    </div>
  );
}
