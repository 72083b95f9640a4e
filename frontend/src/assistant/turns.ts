// The panel's three kinds of turn on a tab: a chat message, a command suggestion that fills
// the terminal's line, and an explanation of the terminal's selection. Each lands in the
// tab's active conversation (one is made when there is none).
import { assistantStore } from "../stores/assistant_store";
import { isTerminal, type Tab } from "../stores/tab_types";
import { typeIntoTerminal } from "../terminal/session_link";
import { suggestedCommand } from "./command_text";
import { streamRunner, type StreamCalls } from "./streams";
import type { Purpose, Reply } from "./stream_fold";

export function activeConversation(tab: Tab): string {
  const s = assistantStore.getState();
  const id = s.active[tab.sessionId];
  if (id && s.conversations.some((c) => c.id === id)) return id;
  return s.newConversation(tab.sessionId);
}

// A turn in the tab's active conversation; returns its stream id.
function begin(tab: Tab, shown: string, purpose: Purpose, start: (calls: StreamCalls, streamId: string, convId: string) => Promise<void>, onEnd?: (reply: Reply, convId: string) => void): string {
  const convId = activeConversation(tab);
  return streamRunner.begin({
    convId,
    sessionId: tab.sessionId,
    shown,
    purpose,
    start: (calls, streamId) => start(calls, streamId, convId),
    onEnd: onEnd && ((reply) => onEnd(reply, convId)),
  });
}

export function sendChat(tab: Tab, input: string, mode: string): string {
  const db = tab.kind === "database" && tab.dbSessionId ? { dbSessionId: tab.dbSessionId } : {};
  return begin(tab, input, "chat", (calls, streamId, convId) => calls.chat({ convId, sessionId: tab.sessionId, streamId, input, mode, ...db }));
}

// The suggestion is typed onto the prompt line without a line end: the user reads it and
// presses Enter. One that spans several lines stays in the panel only.
export function suggestCommand(tab: Tab, description: string): string {
  return begin(
    tab,
    description,
    "command",
    (calls, streamId) => calls.nlToCommand({ input: description, sessionId: tab.sessionId, streamId }),
    (reply, convId) => {
      if (reply.error !== undefined) return;
      const command = suggestedCommand(reply.content);
      if (command === null) return;
      // Kept as a fenced block, so the restored conversation still shows it as code.
      streamRunner.updateReply(convId, reply.streamId ?? "", (r) => ({ ...r, content: "```sh\n" + command + "\n```" }));
      if (isTerminal(tab)) void typeIntoTerminal(tab.sessionId, command)?.catch(() => undefined);
    },
  );
}

export function explainSelection(tab: Tab, selection: string, shown: string): string {
  return begin(tab, shown, "explain", (calls, streamId) => calls.explain({ selection, sessionId: tab.sessionId, streamId }));
}
