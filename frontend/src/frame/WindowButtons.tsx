// Minimise, maximise or restore, and close, drawn only in frameless windows.
import { useSyncExternalStore } from "react";
import { useTranslate } from "../i18n/use_translate";
import { onWindowMaximised, windowClose, windowMaximised, windowMinimise, windowToggleMaximise } from "../runtime/window";
import { CloseIcon, MaximiseIcon, MinimiseIcon, RestoreIcon } from "../ui/icons";

export function WindowButtons() {
  const t = useTranslate();
  const maximised = useSyncExternalStore(onWindowMaximised, windowMaximised);
  return (
    <div className="window-buttons" data-no-drag>
      <button aria-label="minimise" title={t("tab.minimize")} onClick={windowMinimise}>
        <MinimiseIcon />
      </button>
      <button
        aria-label={maximised ? "restore" : "maximise"}
        title={t(maximised ? "tab.restore" : "tab.maximize")}
        onClick={windowToggleMaximise}
      >
        {maximised ? <RestoreIcon /> : <MaximiseIcon />}
      </button>
      <button aria-label="close" title={t("tab.closeWindow")} className="close" onClick={windowClose}>
        <CloseIcon />
      </button>
    </div>
  );
}
