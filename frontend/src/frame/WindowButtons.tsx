// Minimise, maximise or restore, and close, drawn only in frameless windows.
import { useTranslate } from "../i18n/use_translate";
import { windowClose, windowMinimise, windowToggleMaximise } from "../runtime/window";
import { CloseIcon, MaximiseIcon, MinimiseIcon } from "../ui/icons";

export function WindowButtons() {
  const t = useTranslate();
  return (
    <div className="window-buttons" data-no-drag>
      <button aria-label="minimise" title={t("tab.minimize")} onClick={windowMinimise}>
        <MinimiseIcon />
      </button>
      <button aria-label="maximise" title={t("tab.maximize")} onClick={windowToggleMaximise}>
        <MaximiseIcon />
      </button>
      <button aria-label="close" title={t("tab.closeWindow")} className="close" onClick={windowClose}>
        <CloseIcon />
      </button>
    </div>
  );
}
