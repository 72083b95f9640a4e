// Plugs the terminal view into the frame as the content of "ssh" and "local" tabs, and wires
// its start, exit and host-key questions to the tab controller and the shared dialogs.

import { showNotice } from "../stores/notice_store";
import { registerTabContent, type TabContentProps } from "../tabs/content_registry";
import { closeFailedStart, closeTab, connectSaved } from "../tabs/controller";
import { tabStore } from "../stores/tab_store";
import { ConnectionsAPI, SessionsAPI, errorText } from "../services/backend";
import { startTerminal } from "./flows";
import { reportStart } from "../tabs/start_watch";
import { isTerminal } from "../stores/tab_types";
import { hostKeyQuestions } from "./host_key_questions";
import type { TermStatus } from "./session_rules";
import { TerminalView } from "./terminal_view";

const setStatus = (id: string, status: TermStatus) => tabStore.getState().setStatus(id, status);

// The two-step start: the view has subscribed to the session's events by now.
function startSession(sessionId: string): void {
  const tab = tabStore.getState().tabs.find((t) => t.sessionId === sessionId);
  if (!isTerminal(tab)) return;
  // A waiting connection form hears how the start ended; without one, failures go to the banner.
  void startTerminal(tab, {
    ...hostKeyQuestions,
    confirmHostKey: (m) => {
      reportStart(sessionId, null);
      return hostKeyQuestions.confirmHostKey(m);
    },
    setStatus: (id, status) => {
      setStatus(id, status);
      if (status === "connected") reportStart(id, null);
    },
    launchLocal: (id) => SessionsAPI.LaunchLocal(id),
    dial: (id) => ConnectionsAPI.Dial(id),
    closeTab: (id) => void closeFailedStart(id),
    notice: (text) => {
      if (!reportStart(sessionId, text)) showNotice(text);
    },
    openSaved: async (connectionId) => {
      await connectSaved(await ConnectionsAPI.Get(connectionId));
    },
  }).catch((err) => showNotice(errorText(err)));
}

function TerminalTabContent({ tab, active }: TabContentProps) {
  if (!isTerminal(tab)) return null;
  return (
    <TerminalView
      tab={tab}
      active={active}
      flow={hostKeyQuestions}
      setStatus={setStatus}
      setSilent={(id, silent) => tabStore.getState().setSilent(id, silent)}
      onReady={startSession}
      onExit={(id) => void closeTab(id)}
      onSelection={(id, text) => tabStore.getState().setSelection(id, text)}
    />
  );
}

registerTabContent(["ssh", "local"], TerminalTabContent, { keepMounted: true });
