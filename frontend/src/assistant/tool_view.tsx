// One tool call of a reply: what it does and its state on a folded line, what it will do
// (the command as code, other arguments as labelled fields) and its result inside, and the
// approval prompt while the call waits for the user.
import { useTranslate } from "../i18n/use_translate";
import { CodeBlock } from "./code_block";
import type { ToolView } from "./stream_fold";
import { toolPlan, type ToolPlan } from "./tool_plan";

const statusKeys: Record<string, string> = { running: "ai.tool.running", done: "ai.tool.done", error: "ai.tool.error", denied: "ai.tool.denied" };

type Translate = ReturnType<typeof useTranslate>;

// A tool or argument the tables do not name (a plug-in's own) keeps its name.
function textOr(t: Translate, key: string, fallback: string): string {
  const text = t(key);
  return text === key ? fallback : text;
}

function PlanView({ plan }: { plan: ToolPlan }) {
  const t = useTranslate();
  return (
    <>
      {plan.description && <p className="ai-tool-lead">{plan.description}</p>}
      {plan.code && <CodeBlock code={plan.code.text} lang={plan.code.lang} />}
      {plan.fields.length > 0 && (
        <dl className="ai-tool-fields">
          {plan.fields.map(({ key, value }) => (
            <div key={key} data-ai-arg={key}>
              <dt>{key === "" ? t("ai.arguments") : textOr(t, `ai.arg.${key}`, key)}</dt>
              <dd>{value.kind === "flag" ? t(value.on ? "ai.yes" : "ai.no") : value.text}</dd>
            </div>
          ))}
        </dl>
      )}
    </>
  );
}

export function ToolCallView({ tool, onApprove }: { tool: ToolView; onApprove(approved: boolean): void }) {
  const t = useTranslate();
  const waiting = tool.approval?.answer === "waiting";
  const status = waiting ? t("ai.tool.waiting") : statusKeys[tool.status] ? t(statusKeys[tool.status]) : tool.status;
  const title = textOr(t, `ai.toolName.${tool.name}`, tool.name);
  const plan = toolPlan(tool.name, tool.approval?.input ?? tool.input);
  return (
    <div className={`ai-tool status-${waiting ? "waiting" : tool.status}`} data-ai-tool={tool.name} data-status={tool.status}>
      <details>
        <summary>
          <span className="ai-tool-name" title={tool.name}>
            {title}
          </span>
          <span className="ai-tool-status">{status}</span>
        </summary>
        {!waiting && <PlanView plan={plan} />}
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
          {waiting ? (
            <>
              <div className="ai-approval-text">{t("ai.approval", { name: title })}</div>
              <PlanView plan={plan} />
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
