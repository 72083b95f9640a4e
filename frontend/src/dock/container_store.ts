// The container terminals, log views and image pulls the page has open. A log view keeps the
// lines of its stream (at most 5000, the oldest dropped first) after the stream ends. Logs and
// pulls hear their events here, so they go on while the panel that started them is closed.
// Page state only, not kept. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { subscribe } from "../runtime/events";
import { ContainerLogData, ContainerLogDone, ContainerLogError, ImagePullDone, ImagePullError, ImagePullProgress } from "../events/names";
import { ContainersAPI } from "../services/backend";
import { dockKey, dockStore } from "./dock_store";

export const logLineLimit = 5000;

export interface ContainerTerminal {
  execId: string;
  title: string;
  containerId: string;
  ownerSessionId: string;
}

export type LogStatus = "streaming" | "done" | "error";

export interface LogView {
  logId: string;
  title: string;
  containerId: string;
  ownerSessionId: string;
  lines: string[];
  status: LogStatus;
  error: string;
  follow: boolean;
}

export type PullStatus = "pulling" | "done" | "error";

export interface Pull {
  pullId: string;
  sessionId: string;
  reference: string;
  line: string;
  status: PullStatus;
  error: string;
}

export interface ContainerState {
  terminals: ContainerTerminal[];
  logs: LogView[];
  pulls: Pull[];
  openTerminal(t: ContainerTerminal): void;
  closeTerminal(execId: string): Promise<void>;
  openLog(l: Pick<LogView, "logId" | "title" | "containerId" | "ownerSessionId">): void;
  finishLog(logId: string, status: Exclude<LogStatus, "streaming">, error?: string): void;
  closeLog(logId: string): Promise<void>;
  setFollow(logId: string, follow: boolean): void;
  startPull(pullId: string, sessionId: string, reference: string): void;
  setPullLine(pullId: string, line: string): void;
  finishPull(pullId: string, status: Exclude<PullStatus, "pulling">, error?: string): void;
  removePull(pullId: string): void;
}

export function appendLine(lines: string[], line: string): string[] {
  const kept = lines.length >= logLineLimit ? lines.slice(lines.length - logLineLimit + 1) : lines.slice();
  kept.push(line);
  return kept;
}

export interface ContainerDeps {
  execClose(id: string): Promise<void>;
  logsClose(id: string): Promise<void>;
  activate(key: string): void;
  clearActive(key: string): void;
}

const liveDeps: ContainerDeps = {
  execClose: (id) => ContainersAPI.ExecClose(id),
  logsClose: (id) => ContainersAPI.LogsClose(id),
  activate: (key) => dockStore.getState().activate(key),
  clearActive: (key) => dockStore.getState().clearActive(key),
};

export function createContainerStore(deps: ContainerDeps = liveDeps) {
  // A log's or pull's event subscriptions (by its id), removed when it finishes or closes.
  const listeners = new Map<string, Array<() => void>>();
  const unlisten = (id: string) => {
    for (const off of listeners.get(id) ?? []) off();
    listeners.delete(id);
  };
  const text = (v: unknown) => (typeof v === "string" ? v : String(v));
  return createStore<ContainerState>()((set, get) => {
    const changeLog = (logId: string, patch: (l: LogView) => Partial<LogView>) =>
      set({ logs: get().logs.map((l) => (l.logId === logId ? { ...l, ...patch(l) } : l)) });
    const changePull = (pullId: string, patch: Partial<Pull>) => set({ pulls: get().pulls.map((p) => (p.pullId === pullId ? { ...p, ...patch } : p)) });
    return {
      terminals: [],
      logs: [],
      pulls: [],
      openTerminal(t) {
        set({ terminals: [...get().terminals, t] });
        deps.activate(dockKey.exec(t.execId));
      },
      async closeTerminal(execId) {
        await deps.execClose(execId).catch(() => undefined);
        set({ terminals: get().terminals.filter((t) => t.execId !== execId) });
        deps.clearActive(dockKey.exec(execId));
      },
      openLog(l) {
        const id = l.logId;
        listeners.set(id, [
          subscribe(ContainerLogData(id), (line) => changeLog(id, (v) => ({ lines: appendLine(v.lines, text(line)) }))),
          subscribe(ContainerLogDone(id), () => get().finishLog(id, "done")),
          subscribe(ContainerLogError(id), (text) => get().finishLog(id, "error", typeof text === "string" ? text : "")),
        ]);
        set({ logs: [...get().logs, { ...l, lines: [], status: "streaming", error: "", follow: true }] });
        deps.activate(dockKey.log(id));
      },
      finishLog(logId, status, error = "") {
        unlisten(logId);
        changeLog(logId, () => ({ status, error }));
      },
      async closeLog(logId) {
        unlisten(logId);
        await deps.logsClose(logId).catch(() => undefined);
        set({ logs: get().logs.filter((l) => l.logId !== logId) });
        deps.clearActive(dockKey.log(logId));
      },
      setFollow: (logId, follow) => changeLog(logId, () => ({ follow })),
      startPull(pullId, sessionId, reference) {
        listeners.set(pullId, [
          subscribe(ImagePullProgress(pullId), (line) => get().setPullLine(pullId, text(line))),
          subscribe(ImagePullDone(pullId), () => get().finishPull(pullId, "done")),
          subscribe(ImagePullError(pullId), (error) => get().finishPull(pullId, "error", text(error))),
        ]);
        set({ pulls: [...get().pulls, { pullId, sessionId, reference, line: "", status: "pulling", error: "" }] });
      },
      setPullLine: (pullId, line) => changePull(pullId, { line }),
      finishPull(pullId, status, error = "") {
        unlisten(pullId);
        changePull(pullId, { status, error });
      },
      removePull(pullId) {
        unlisten(pullId);
        set({ pulls: get().pulls.filter((p) => p.pullId !== pullId) });
      },
    };
  });
}

export const containerStore = createContainerStore();

export function useContainers<T>(select: (s: ContainerState) => T): T {
  return useStore(containerStore, select);
}
