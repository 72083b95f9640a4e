// The notice banner: the last message until it is closed or replaced; a back-end error in it
// reads as a sentence with its own text below. It sits above the
// strip at the top of the frameless window, so it drags the window too.
import { useTranslate } from "../i18n/use_translate";
import { useNotice } from "../stores/notice_store";
import { CloseIcon } from "../ui/icons";
import { ErrorText } from "../ui/ErrorText";

export function Banner() {
  const message = useNotice((s) => s.message);
  const clear = useNotice((s) => s.clear);
  const t = useTranslate();
  if (message === "") return null;
  return (
    <div className="banner" role="alert" data-drag-region>
      <ErrorText className="banner-text" text={message} />
      <button className="icon-btn" title={t("tab.close")} aria-label={t("tab.close")} onClick={clear}>
        <CloseIcon />
      </button>
    </div>
  );
}
