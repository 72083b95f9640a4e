// Starts the page runtime: picks the transport and installs the entry points the hosts
// call (window.__quillo.events for event batches, window.__quillo.drop for drops,
// window.__quillo.windowState when the window is maximised or restored).
import { call, callCancellable, setTransport } from "./calls";
import { deliverBatch, subscribe } from "./events";
import { pickTransport, type Inbound } from "./transport";
import {
  answerDrop,
  clipboardGetText,
  clipboardSetText,
  installDragRegions,
  installFileDropGuard,
  openUrl,
  setWindowMaximised,
} from "./window";
import { methodId } from "./method_id";

export { call, callCancellable } from "./calls";
export { subscribe } from "./events";
export * from "./window";

export function startRuntime(): void {
  const inbound: Inbound = {
    events: (batch) => deliverBatch(batch),
    drop: (id, x, y) => answerDrop(id, x, y),
  };
  (window as any).__quillo = {
    events: (batch: string | Array<[string, unknown]>) => inbound.events(typeof batch === "string" ? JSON.parse(batch) : batch),
    drop: (id: number, x: number, y: number) => inbound.drop(id, x, y),
    windowState: (maximised: unknown) => setWindowMaximised(Boolean(maximised)),
  };
  // A handle for scripts that drive the page (tests, the console).
  (window as any).quillo = { call, callCancellable, subscribe, methodId, openUrl, clipboardSetText, clipboardGetText };
  setTransport(pickTransport(inbound));
  installDragRegions();
  installFileDropGuard();
}
