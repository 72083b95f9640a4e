// The panel's input: the draft of the active conversation, Enter to send (Shift+Enter for a
// new line), the command-from-description switch, explain-selection and stop.
import { useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { useAssistant, assistantStore } from "../stores/assistant_store";
import { useTabs } from "../stores/tab_store";
import { isTerminal, type Tab } from "../stores/tab_types";
import { explainSelection, sendChat, suggestCommand } from "./turns";
import { streamRunner } from "./streams";
import type { AiMode } from "./mode";

export function Composer({ tab, convId, mode }: { tab: Tab; convId: string; mode: AiMode }) {
  const t = useTranslate();
  const text = useAssistant((s) => s.drafts[convId] ?? "");
  const running = useAssistant((s) => s.streams.find((st) => st.convId === convId));
  const selection = useTabs((s) => s.selections[tab.sessionId] ?? "");
  const [commandMode, setCommandMode] = useState(false);
  const terminal = isTerminal(tab);
  const setText = (v: string) => assistantStore.getState().setDraft(convId, v);
  const send = () => {
    if (text.trim() === "" || running) return;
    const input = text;
    setText("");
    if (commandMode && terminal) suggestCommand(tab, input);
    else sendChat(tab, input, mode);
  };

  return (
    <div className="ai-composer">
      <textarea
        className="input"
        data-ai="input"
        value={text}
        rows={3}
        placeholder={t(commandMode && terminal ? "ai.placeholderCommand" : tab.kind === "database" ? "ai.placeholderDb" : "ai.placeholder")}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="ai-composer-bar">
        {terminal && (
          <>
            <button className={`ai-chip${commandMode ? " active" : ""}`} data-ai="command-mode" aria-pressed={commandMode} title={t("ai.placeholderCommand")} onClick={() => setCommandMode(!commandMode)}>
              {t("ai.commandMode")}
            </button>
            <button
              className="ai-chip"
              data-ai="explain"
              disabled={selection.trim() === "" || !!running}
              title={t(selection.trim() === "" ? "ai.noSelection" : "ai.explainHint")}
              onClick={() => explainSelection(tab, selection, `${t("ai.explainAsk")}\n${selection}`)}
            >
              {t("ai.explain")}
            </button>
          </>
        )}
        <span className="ai-spacer" />
        {running ? (
          <button className="btn" data-ai="stop" onClick={() => streamRunner.cancel(running.convId, running.streamId)}>
            {t("ai.stop")}
          </button>
        ) : (
          <button className="btn primary" data-ai="send" disabled={text.trim() === ""} onClick={send}>
            {t("ai.send")}
          </button>
        )}
      </div>
    </div>
  );
}
