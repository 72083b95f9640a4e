// The notice banner's message: kept until closed or replaced. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface NoticeState {
  message: string;
  show(message: string): void;
  clear(): void;
}

export const noticeStore = createStore<NoticeState>()((set) => ({
  message: "",
  show: (message) => set({ message }),
  clear: () => set({ message: "" }),
}));

export function useNotice<T>(select: (s: NoticeState) => T): T {
  return useStore(noticeStore, select);
}

export const showNotice = (message: string) => noticeStore.getState().show(message);
export const clearNotice = () => noticeStore.getState().clear();
