// The notice banner: the last message until it is closed or replaced. It sits above the
// strip at the top of the frameless window, so it drags the window too.
import { useTranslate } from "../i18n/use_translate";
import { useNotice } from "../stores/notice_store";
import { CloseIcon } from "../ui/icons";

export function Banner() {
  const message = useNotice((s) => s.message);
  const clear = useNotice((s) => s.clear);
  const t = useTranslate();
  if (message === "") return null;
  return (
    <div className="banner" role="alert" data-drag-region>
      <span className="banner-text">{message}</span>
      <button className="icon-btn" title={t("tab.close")} aria-label={t("tab.close")} onClick={clear}>
        <CloseIcon />
      </button>
    </div>
  );
}
