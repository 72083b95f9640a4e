// The one sign that an action is working: a turning arc drawn in the current text colour,
// shown on the row or button the user pressed.
import { useTranslate } from "../i18n/use_translate";
import "./feedback.css";

export function Spinner({ size = 12 }: { size?: number }) {
  const t = useTranslate();
  return (
    <svg className="spinner" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" role="status" aria-label={t("ui.working")} data-spinner>
      <circle cx="8" cy="8" r="6" opacity="0.25" />
      <path d="M8 2a6 6 0 0 1 6 6" />
    </svg>
  );
}
