// The terminal's find bar: Enter searches forward, Shift+Enter backward, Escape closes.

import { ArrowDownIcon, ArrowUpIcon, CloseIcon } from "../ui/icons";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";

export interface FindBarProps {
  findNext(text: string): void;
  findPrevious(text: string): void;
  close(): void;
}

export function FindBar({ findNext, findPrevious, close }: FindBarProps) {
  const t = useTranslate();
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <div className="term-find-bar" onKeyDown={(e) => e.stopPropagation()}>
      <input
        ref={input}
        className="input small"
        value={text}
        placeholder={t("term.findPlaceholder")}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (e.shiftKey) findPrevious(text);
            else findNext(text);
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
      <button className="icon-btn small" title={t("term.findPrev")} aria-label={t("term.findPrev")} onClick={() => findPrevious(text)}>
        <ArrowUpIcon />
      </button>
      <button className="icon-btn small" title={t("term.findNext")} aria-label={t("term.findNext")} onClick={() => findNext(text)}>
        <ArrowDownIcon />
      </button>
      <button className="icon-btn small" title={t("term.findClose")} aria-label={t("term.findClose")} onClick={close}>
        <CloseIcon />
      </button>
    </div>
  );
}
