// One tool call of a reply: name and status on a folded line, its input and output inside,
// and the approval prompt while the call waits for the user.
import { useTranslate } from "../i18n/use_translate";
import type { ToolView } from "./stream_fold";

const statusKeys: Record<string, string> = { running: "ai.tool.running", done: "ai.tool.done", error: "ai.tool.error", denied: "ai.tool.denied" };

function pretty(v: unknown): string {
  if (v === undefined) return "";
  return typeof v === "string" ? v : JSON.stringify(v, null, 2);
}

export function ToolCallView({ tool, onApprove }: { tool: ToolView; onApprove(approved: boolean): void }) {
  const t = useTranslate();
  const status = statusKeys[tool.status] ? t(statusKeys[tool.status]) : tool.status;
  const input = pretty(tool.approval?.input ?? tool.input);
  return (
    <div className={`ai-tool status-${tool.status}`} data-ai-tool={tool.name} data-status={tool.status}>
      <details>
        <summary>
          <span className="ai-tool-name">{tool.name}</span>
          <span className="ai-tool-status">{status}</span>
        </summary>
        {input !== "" && (
          <>
            <div className="ai-tool-label">{t("ai.tool.input")}</div>
            <pre>{input}</pre>
          </>
        )}
        {tool.output && (
          <>
            <div className="ai-tool-label">{t("ai.tool.output")}</div>
            <pre>{tool.output}</pre>
          </>
        )}
        {tool.error && (
          <>
            <div className="ai-tool-label">{t("ai.tool.errorText")}</div>
            <pre className="ai-tool-error">{tool.error}</pre>
          </>
        )}
      </details>
      {tool.approval && (
        <div className="ai-approval" data-ai="approval" data-answer={tool.approval.answer}>
          {tool.approval.answer === "waiting" ? (
            <>
              <div className="ai-approval-text">{t("ai.approval", { name: tool.name })}</div>
              <pre>{input}</pre>
              <div className="ai-approval-buttons">
                <button className="btn primary" data-ai="approve" onClick={() => onApprove(true)}>
                  {t("ai.approve")}
                </button>
                <button className="btn" data-ai="deny" onClick={() => onApprove(false)}>
                  {t("ai.deny")}
                </button>
              </div>
            </>
          ) : (
            <div className="ai-approval-text">{t(tool.approval.answer === "approved" ? "ai.approved" : "ai.denied")}</div>
          )}
        </div>
      )}
    </div>
  );
}
