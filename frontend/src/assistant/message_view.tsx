// One message of a conversation: the user's text as plain text, or a reply with its folded
// reasoning, tool calls, answer, question and end state.
import { memo } from "react";
import { useTranslate } from "../i18n/use_translate";
import type { AssistantMessage } from "../stores/assistant_store";
import { showNotice } from "../stores/notice_store";
import { errorText } from "../services/backend";
import { ErrorText } from "../ui/ErrorText";
import { Spinner } from "../ui/Spinner";
import { suggestedCommand } from "./command_text";
import { MarkdownView } from "./markdown_view";
import { CodeBlock } from "./code_block";
import { QuestionPrompt } from "./question_view";
import { streamRunner } from "./streams";
import { replyParts, type QuestionView, type Reply, type ToolView } from "./stream_fold";
import { ToolCallView } from "./tool_view";

function CommandAnswer({ reply, runIn }: { reply: Reply; runIn?: string }) {
  const t = useTranslate();
  if (reply.running || reply.error !== undefined) return reply.content ? <MarkdownView text={reply.content} /> : null;
  const command = suggestedCommand(reply.content);
  if (command === null) {
    return (
      <>
        <MarkdownView text={reply.content} runIn={runIn} />
        {runIn && <div className="ai-note">{t("ai.notFilled")}</div>}
      </>
    );
  }
  return (
    <>
      <CodeBlock code={command} lang="sh" runIn={runIn} />
      {runIn && <div className="ai-note">{t("ai.filled")}</div>}
    </>
  );
}

export const MessageView = memo(function MessageView({ message, convId, runIn }: { message: AssistantMessage; convId: string; runIn?: string }) {
  const t = useTranslate();
  if (message.role !== "assistant") {
    return (
      <div className="ai-msg user" data-ai-msg="user">
        <div className="ai-msg-text">{message.content}</div>
      </div>
    );
  }
  const reply = message as Reply;
  const streamId = reply.streamId ?? "";
  const failed = (err: unknown) => showNotice(errorText(err));
  const question = (q: QuestionView) => <QuestionPrompt key="question" question={q} onAnswer={(a) => void streamRunner.answer(convId, streamId, a).catch(failed)} />;
  const toolCard = (tool: ToolView) => (
    <ToolCallView key={tool.id} tool={tool} onApprove={(ok) => void streamRunner.approve(convId, streamId, tool.approval?.key ?? "", ok).catch(failed)} />
  );
  return (
    <div className="ai-msg assistant" data-ai-msg="assistant" data-running={reply.running ? "true" : "false"}>
      {reply.reasoning && (
        <details className="ai-reasoning">
          <summary>{reply.running && !reply.content ? t("ai.thinking") : t("ai.reasoning")}</summary>
          <div className="ai-reasoning-text">{reply.reasoning}</div>
        </details>
      )}
      {reply.purpose === "command" ? (
        <>
          {reply.tools?.map(toolCard)}
          {reply.question && question(reply.question)}
          <CommandAnswer reply={reply} runIn={runIn} />
        </>
      ) : (
        replyParts<ToolView | QuestionView>(reply.content, [...(reply.tools ?? []), ...(reply.question ? [reply.question] : [])]).map((part, i) => {
          if (part.kind === "text") return <MarkdownView key={`text-${i}`} text={part.text} runIn={runIn} />;
          return "question" in part.mark ? question(part.mark) : toolCard(part.mark);
        })
      )}
      {reply.running && !reply.content && !reply.reasoning && !reply.question && !reply.tools?.some((t) => t.approval?.answer === "waiting") && (
        <div className="ai-pending busy-text">
          <Spinner />
          {t("ai.thinking")}
        </div>
      )}
      {reply.stopped && !reply.running && <div className="ai-note">{t("ai.stopped")}</div>}
      {reply.error !== undefined && <ErrorText className="ai-error" text={reply.error} fallback={t("ai.error")} />}
    </div>
  );
});
