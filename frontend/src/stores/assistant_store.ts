// The assistant panel's store: conversations per tab session, the active conversation of
// each session, unsent drafts and running streams. The panel itself draws from it; the frame
// drops a closed tab's state and the restore hands back saved conversations. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { AiAPI } from "../services/backend";

export interface AssistantMessage {
  role: string;
  content: string;
  [member: string]: unknown;
}

export interface Conversation {
  id: string;
  sessionId: string;
  title: string;
  messages: AssistantMessage[];
}

export interface RunningStream {
  streamId: string;
  convId: string;
}

export interface AssistantState {
  conversations: Conversation[];
  // session id → active conversation id
  active: Record<string, string>;
  // conversation id → unsent input
  drafts: Record<string, string>;
  streams: RunningStream[];
  clearSession(sessionId: string): void;
  hydrate(conversations: Conversation[], active: Record<string, string>, drafts: Record<string, string>): void;
}

export function createAssistantStore(dropConversation: (id: string) => Promise<void> = AiAPI.DropConversation) {
  return createStore<AssistantState>()((set, get) => ({
    conversations: [],
    active: {},
    drafts: {},
    streams: [],

    clearSession(sessionId) {
      const s = get();
      const gone = new Set(s.conversations.filter((c) => c.sessionId === sessionId).map((c) => c.id));
      for (const id of gone) dropConversation(id).catch(() => undefined);
      const { [sessionId]: _active, ...active } = s.active;
      set({
        conversations: s.conversations.filter((c) => !gone.has(c.id)),
        active,
        drafts: Object.fromEntries(Object.entries(s.drafts).filter(([id]) => !gone.has(id))),
        streams: s.streams.filter((st) => !gone.has(st.convId)),
      });
    },

    hydrate(conversations, active, drafts) {
      const sessions = new Set(conversations.map((c) => c.sessionId));
      set((s) => ({
        conversations: [...s.conversations.filter((c) => !sessions.has(c.sessionId)), ...conversations],
        active: { ...s.active, ...active },
        drafts: { ...s.drafts, ...drafts },
      }));
    },
  }));
}

export const assistantStore = createAssistantStore();

export function useAssistant<T>(select: (s: AssistantState) => T): T {
  return useStore(assistantStore, select);
}
