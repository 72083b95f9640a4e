// A fenced block of a model answer: its text as text, a copy button and, on a terminal tab,
// "run in terminal", which shows the block and types it only after the user confirms.
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { confirmDialog } from "../stores/dialog_store";
import { writeClipboard } from "../terminal/clipboard";
import { typeIntoTerminal } from "../terminal/session_link";
import { typedRun } from "./command_text";

export function CodeBlock({ code, lang, runIn }: { code: string; lang: string; runIn?: string }) {
  const t = useTranslate();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const run = async () => {
    if (!runIn) return;
    const typed = typedRun(code);
    // The block shows exactly what will be typed: each line as it is entered.
    const shown = typed.replace(/\r/g, "\n").replace(/\n$/, "");
    if (!(await confirmDialog(t("ai.runConfirm"), { strict: true, detail: shown, cancelFirst: true }))) return;
    await typeIntoTerminal(runIn, typed)?.catch(() => undefined);
  };
  return (
    <div className="ai-code">
      <div className="ai-code-bar">
        <span className="ai-code-lang">{lang}</span>
        <button
          className="ai-code-btn"
          data-ai="copy"
          onClick={() => {
            writeClipboard(code);
            setCopied(true);
            clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), 1200);
          }}
        >
          {t(copied ? "ai.copied" : "ai.copy")}
        </button>
        {runIn && (
          <button className="ai-code-btn" data-ai="run" onClick={() => void run()}>
            {t("ai.run")}
          </button>
        )}
      </div>
      <pre>
        <code>{code}</code>
      </pre>
    </div>
  );
}
