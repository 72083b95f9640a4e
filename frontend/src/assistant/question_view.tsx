// A question of the agent: its offered answers as buttons, a free answer and dismiss.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import type { QuestionView } from "./stream_fold";

export function QuestionPrompt({ question, onAnswer }: { question: QuestionView; onAnswer(answer: string | null): void }) {
  const t = useTranslate();
  const [text, setText] = useState("");
  const waiting = question.answer === undefined;
  return (
    <div className="ai-question" data-ai="question">
      <div className="ai-question-text">{question.question}</div>
      {waiting ? (
        <>
          <div className="ai-question-options">
            {question.options.map((o) => (
              <button key={o.label} className="btn" data-ai-option={o.label} title={o.description} onClick={() => onAnswer(o.label)}>
                {o.label}
                {o.description && <span className="ai-option-desc">{o.description}</span>}
              </button>
            ))}
          </div>
          <form
            className="ai-question-free"
            onSubmit={(e) => {
              e.preventDefault();
              if (text.trim() !== "") onAnswer(text);
            }}
          >
            <input className="input small" value={text} placeholder={t("ai.question.placeholder")} onChange={(e) => setText(e.target.value)} />
            <button className="btn primary" type="submit" disabled={text.trim() === ""}>
              {t("ai.question.answer")}
            </button>
            <button className="btn" type="button" onClick={() => onAnswer(null)}>
              {t("ai.question.dismiss")}
            </button>
          </form>
        </>
      ) : (
        <div className="ai-question-done">{question.answer === null ? t("ai.question.dismissed") : t("ai.question.answered", { answer: question.answer ?? "" })}</div>
      )}
    </div>
  );
}
