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
  // A new empty conversation of the session, made active; returns its id.
  newConversation(sessionId: string): string;
  selectConversation(sessionId: string, convId: string): void;
  // Forgets one conversation here and in the back end; the session's next one becomes active.
  dropConversation(convId: string): void;
  setDraft(convId: string, text: string): void;
  // Appends messages; a conversation without a title takes it from its first user message.
  addMessages(convId: string, messages: AssistantMessage[]): void;
  // Replaces the message at `index` by what `change` makes of it.
  updateMessage(convId: string, index: number, change: (m: AssistantMessage) => AssistantMessage): void;
  addStream(stream: RunningStream): void;
  endStream(streamId: string): void;
  hydrate(conversations: Conversation[], active: Record<string, string>, drafts: Record<string, string>): void;
}

export const titleLength = 40;

function titleOf(text: string): string {
  const line = text.trim().split("\n", 1)[0];
  return line.length > titleLength ? line.slice(0, titleLength - 1) + "…" : line;
}

export function createAssistantStore(dropConversation: (id: string) => Promise<void> = AiAPI.DropConversation, newId: () => string = () => crypto.randomUUID()) {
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

    newConversation(sessionId) {
      const id = newId();
      set((s) => ({ conversations: [...s.conversations, { id, sessionId, title: "", messages: [] }], active: { ...s.active, [sessionId]: id } }));
      return id;
    },

    selectConversation(sessionId, convId) {
      set((s) => ({ active: { ...s.active, [sessionId]: convId } }));
    },

    dropConversation(convId) {
      const s = get();
      const gone = s.conversations.find((c) => c.id === convId);
      if (!gone) return;
      dropConversation(convId).catch(() => undefined);
      const conversations = s.conversations.filter((c) => c.id !== convId);
      const active = { ...s.active };
      if (active[gone.sessionId] === convId) {
        const left = conversations.filter((c) => c.sessionId === gone.sessionId);
        const next = left[left.length - 1];
        if (next) active[gone.sessionId] = next.id;
        else delete active[gone.sessionId];
      }
      const { [convId]: _draft, ...drafts } = s.drafts;
      set({ conversations, active, drafts, streams: s.streams.filter((st) => st.convId !== convId) });
    },

    setDraft(convId, text) {
      set((s) => {
        if (text === "") {
          const { [convId]: _gone, ...drafts } = s.drafts;
          return { drafts };
        }
        return { drafts: { ...s.drafts, [convId]: text } };
      });
    },

    addMessages(convId, messages) {
      set((s) => ({
        conversations: s.conversations.map((c) => {
          if (c.id !== convId) return c;
          const firstUser = messages.find((m) => m.role === "user");
          return { ...c, title: c.title || (firstUser ? titleOf(firstUser.content) : ""), messages: [...c.messages, ...messages] };
        }),
      }));
    },

    updateMessage(convId, index, change) {
      set((s) => ({
        conversations: s.conversations.map((c) => {
          if (c.id !== convId || index < 0 || index >= c.messages.length) return c;
          const messages = c.messages.slice();
          messages[index] = change(messages[index]);
          return { ...c, messages };
        }),
      }));
    },

    addStream(stream) {
      set((s) => ({ streams: [...s.streams.filter((st) => st.streamId !== stream.streamId), stream] }));
    },

    endStream(streamId) {
      set((s) => ({ streams: s.streams.filter((st) => st.streamId !== streamId) }));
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
