// Minimise, maximise or restore, and close, drawn only in frameless windows. `data-win` names
// each button's action apart from its translated label.
import { useSyncExternalStore } from "react";
import { useTranslate } from "../i18n/use_translate";
import { onWindowMaximised, windowClose, windowMaximised, windowMinimise, windowToggleMaximise } from "../runtime/window";
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from "../ui/icons";

export function WindowButtons() {
  const t = useTranslate();
  const maximised = useSyncExternalStore(onWindowMaximised, windowMaximised);
  const label = (key: string) => ({ "aria-label": t(key), title: t(key) });
  return (
    <div className="window-buttons" data-no-drag>
      <button data-win="minimise" {...label("tab.minimize")} onClick={windowMinimise}>
        <MinimiseIcon />
      </button>
      <button data-win={maximised ? "restore" : "maximise"} {...label(maximised ? "tab.restore" : "tab.maximize")} onClick={windowToggleMaximise}>
        {maximised ? <RestoreIcon /> : <MaximiseIcon />}
      </button>
      <button data-win="close" {...label("tab.closeWindow")} className="close" onClick={windowClose}>
        <CloseIcon />
      </button>
    </div>
  );
}
