// How every error from the back end is shown: a sentence in the page's language for the
// kinds a user commonly meets, with the back end's own text kept below it (and as the
// tooltip). A text of no known kind is shown as it stands, below the caller's own sentence
// when it gives one.
import { useTranslate } from "../i18n/use_translate";
import { classifyError } from "../services/error_kinds";
import type { TextValues } from "../i18n/translate";
import "./feedback.css";

export interface ErrorParts {
  // The sentence's text key and values, or null for a text of no known kind.
  key: string | null;
  values: TextValues;
  detail: string;
}

export function errorParts(text: string): ErrorParts {
  const c = classifyError(text);
  return { key: c ? `error.${c.kind}` : null, values: c?.values ?? {}, detail: text };
}

// The sentence alone, for a line too narrow for the detail (which then goes to its tooltip).
export function errorSentence(text: string, t: (key: string, values?: TextValues) => string): string {
  const parts = errorParts(text);
  return parts.key === null ? text : t(parts.key, parts.values);
}

export function ErrorText({ text, className = "", fallback }: { text: string; className?: string; fallback?: string }) {
  const t = useTranslate();
  const parts = errorParts(text);
  if (parts.key === null) {
    return (
      <div className={`error-text ${className}`} data-error-text="" title={fallback && text}>
        {fallback !== undefined && <span className="error-sentence">{fallback}</span>}
        <span className={fallback !== undefined ? "error-detail" : "error-sentence"}>{text}</span>
      </div>
    );
  }
  return (
    <div className={`error-text ${className}`} data-error-text={parts.key.slice("error.".length)} title={text}>
      <span className="error-sentence">{t(parts.key, parts.values)}</span>
      <span className="error-detail" aria-label={t("error.detail")}>
        {text}
      </span>
    </div>
  );
}
