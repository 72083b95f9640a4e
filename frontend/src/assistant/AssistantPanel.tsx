// The assistant panel beside the active terminal or database tab: the tab's conversations
// (new, switch, delete), the auto/review switch, the messages and the input. A tab shown
// for the first time gets an empty conversation.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslate } from "../i18n/use_translate";
import { assistantStore, useAssistant } from "../stores/assistant_store";
import { layoutStore } from "../stores/layout_store";
import { useSettings } from "../stores/settings_store";
import { isTerminal, type Tab } from "../stores/tab_types";
import { CaretIcon, CloseIcon } from "../ui/icons";
import { Composer } from "./composer";
import { MessageView } from "./message_view";
import { saveMode, startMode, type AiMode } from "./mode";
import "./assistant.css";

function ModeSwitch({ mode, setMode }: { mode: AiMode; setMode(m: AiMode): void }) {
  const t = useTranslate();
  return (
    <div className="ai-mode" role="radiogroup" aria-label={t("ai.mode")} title={t("ai.mode.hint")}>
      {(["auto", "review"] as const).map((m) => (
        <button key={m} role="radio" aria-checked={mode === m} data-ai-mode={m} className={mode === m ? "active" : ""} onClick={() => setMode(m)}>
          {t(`ai.mode.${m}`)}
        </button>
      ))}
    </div>
  );
}

// Keeps the newest message in sight while the user is at the bottom; scrolling up stops it.
function useStickToBottom(dep: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [dep]);
  const onScroll = () => {
    const el = ref.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
  };
  return { ref, onScroll };
}

export function AssistantPanel({ tab }: { tab: Tab }) {
  const t = useTranslate();
  const conversations = useAssistant((s) => s.conversations);
  const activeId = useAssistant((s) => s.active[tab.sessionId]);
  const settingsMode = useSettings((s) => s.view?.aiDefaultMode);
  const [mode, setModeState] = useState<AiMode>(() => startMode(settingsMode));
  const mine = conversations.filter((c) => c.sessionId === tab.sessionId);
  const active = mine.find((c) => c.id === activeId) ?? mine[mine.length - 1];

  useEffect(() => {
    // Read from the store, not the drawn state: a repeated effect must not make a second one.
    const s = assistantStore.getState();
    const own = s.conversations.filter((c) => c.sessionId === tab.sessionId);
    if (own.length === 0) s.newConversation(tab.sessionId);
    else if (!own.some((c) => c.id === s.active[tab.sessionId])) s.selectConversation(tab.sessionId, own[own.length - 1].id);
  }, [active, activeId, tab.sessionId]);

  const messages = active?.messages ?? [];
  const scroll = useStickToBottom(messages);
  const setMode = (m: AiMode) => {
    saveMode(m);
    setModeState(m);
  };

  return (
    <aside className="side-panel ai-panel" data-ai="panel">
      <div className="side-panel-head ai-head">
        <span className="side-panel-title">{t("ai.title")}</span>
        <select
          className="input small ai-conv-select"
          data-ai="conversations"
          aria-label={t("ai.conversations")}
          value={active?.id ?? ""}
          onChange={(e) => assistantStore.getState().selectConversation(tab.sessionId, e.target.value)}
        >
          {mine.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title || t("ai.untitled")}
            </option>
          ))}
        </select>
        <div className="side-panel-actions">
          <button className="icon-btn" data-ai="new" title={t("ai.newConv")} aria-label={t("ai.newConv")} onClick={() => assistantStore.getState().newConversation(tab.sessionId)}>
            +
          </button>
          <button
            className="icon-btn danger"
            data-ai="drop"
            title={t("ai.dropConv")}
            aria-label={t("ai.dropConv")}
            disabled={!active}
            onClick={() => active && assistantStore.getState().dropConversation(active.id)}
          >
            <CloseIcon />
          </button>
          <button className="icon-btn" data-ai="close" title={t("ai.close")} aria-label={t("ai.close")} onClick={() => layoutStore.getState().setAiOpen(false)}>
            <CaretIcon />
          </button>
        </div>
      </div>
      <div className="ai-toolbar">
        <ModeSwitch mode={mode} setMode={setMode} />
      </div>
      <div className="ai-messages" ref={scroll.ref} onScroll={scroll.onScroll} data-ai="messages">
        {messages.length === 0 && <div className="side-panel-note">{t("ai.empty")}</div>}
        {active && messages.map((m, i) => <MessageView key={i} message={m} convId={active.id} runIn={isTerminal(tab) ? tab.sessionId : undefined} />)}
      </div>
      {active && <Composer tab={tab} convId={active.id} mode={mode} />}
    </aside>
  );
}
