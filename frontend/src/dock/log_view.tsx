// A dock tab's container log: the lines in one preformatted block, kept at the bottom while
// following; scrolling away from the bottom stops following, scrolling back resumes it.

import { useEffect, useRef } from "react";
import { useTranslate } from "../i18n/use_translate";
import { errorSentence } from "../ui/ErrorText";
import { containerStore, type LogView as Log } from "./container_store";

// Within this many pixels of the bottom counts as at the bottom.
const followSlack = 40;

export function LogView({ log, shown }: { log: Log; shown: boolean }) {
  const t = useTranslate();
  const box = useRef<HTMLPreElement>(null);

  useEffect(() => {
    const el = box.current;
    if (shown && log.follow && el) el.scrollTop = el.scrollHeight;
  }, [log.lines, log.follow, shown]);

  const onScroll = () => {
    const el = box.current;
    if (!el || !shown) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= followSlack;
    if (atBottom !== log.follow) containerStore.getState().setFollow(log.logId, atBottom);
  };

  const note = log.status === "error" ? (log.error !== "" ? errorSentence(log.error, t) : t("clogs.error")) : log.status === "done" ? t("clogs.ended") : "";
  return (
    <div className="dock-log" data-log-id={log.logId}>
      <pre className="dock-log-lines" ref={box} onScroll={onScroll}>
        {log.lines.join("\n")}
      </pre>
      {note !== "" && (
        <div className={`dock-log-note${log.status === "error" ? " error" : ""}`} title={log.error || undefined}>
          {note}
        </div>
      )}
    </div>
  );
}
