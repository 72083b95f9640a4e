// The confirmation dialog and the one-line text prompt of the dialog store.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { useDialog } from "../stores/dialog_store";
import { ModalFrame } from "../ui/ModalFrame";
import { visibleParts } from "./visible_text";

export function Dialogs() {
  const dialog = useDialog();
  const t = useTranslate();
  const [text, setText] = useState("");
  const okRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!dialog) return;
    if (dialog.kind === "prompt") {
      setText(dialog.defaultText);
      requestAnimationFrame(() => inputRef.current?.select());
    } else {
      requestAnimationFrame(() => (dialog.cancelFirst ? cancelRef : okRef).current?.focus());
    }
  }, [dialog]);

  if (!dialog) return null;
  const cancel = () => (dialog.kind === "confirm" ? dialog.resolve(false) : dialog.resolve(null));
  const ok = () => (dialog.kind === "confirm" ? dialog.resolve(true) : dialog.resolve(text));

  return (
    <ModalFrame onClose={cancel} strict={dialog.strict} className="dialog" labelledBy="dialog-message">
      <p id="dialog-message" className="dialog-message">
        {dialog.message}
      </p>
      {dialog.kind === "confirm" && dialog.detail !== undefined && (
        <pre className="dialog-detail" data-dialog="detail">
          {visibleParts(dialog.detail).map((part, i) =>
            part.hidden ? (
              <span key={i} className="dialog-hidden-char" title={part.text}>
                {part.text}
              </span>
            ) : (
              part.text
            ),
          )}
        </pre>
      )}
      {dialog.kind === "prompt" && (
        <input
          ref={inputRef}
          className="input"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") ok();
          }}
        />
      )}
      <div className="dialog-buttons">
        <button ref={cancelRef} className="btn" onClick={cancel}>
          {t("form.cancel")}
        </button>
        <button ref={okRef} className="btn primary" onClick={ok}>
          {t("form.ok")}
        </button>
      </div>
    </ModalFrame>
  );
}
