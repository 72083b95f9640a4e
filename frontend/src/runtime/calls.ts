// Calls by method number: every call gets an id unique among the running ones; the
// answer settles its promise. A failed call rejects with the back end's error text as it
// stands (a plain string).
import type { Transport } from "./transport";

let transport: Transport | null = null;
const running = new Set<string>();

export function setTransport(t: Transport | null): void {
  transport = t;
}

function newCallId(): string {
  for (;;) {
    const id =
      typeof crypto !== "undefined" && "randomUUID" in crypto
        ? crypto.randomUUID()
        : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    if (!running.has(id)) return id;
  }
}

export interface PendingCall<T> {
  id: string;
  promise: Promise<T>;
  // Stops waiting: the promise rejects with "call cancelled" and a late answer is ignored.
  cancel(): void;
}

export function callCancellable<T = any>(methodId: number, args: unknown[]): PendingCall<T> {
  const id = newCallId();
  let settle: { resolve: (v: T) => void; reject: (e: unknown) => void } | null = null;
  const promise = new Promise<T>((resolve, reject) => {
    settle = { resolve, reject };
  });
  const finish = (fn: (s: NonNullable<typeof settle>) => void) => {
    if (!settle) return;
    const s = settle;
    settle = null;
    running.delete(id);
    fn(s);
  };
  if (!transport) {
    finish((s) => s.reject("no connection to the back end"));
    return { id, promise, cancel() {} };
  }
  const t = transport;
  running.add(id);
  t.request({ t: "call", id, m: methodId, a: args }).then(
    (answer) => finish((s) => (answer?.ok ? s.resolve(answer.r as T) : s.reject(String(answer?.e ?? "call failed")))),
    (err) => finish((s) => s.reject(String(err))),
  );
  return {
    id,
    promise,
    cancel() {
      if (!settle) return;
      t.post({ t: "cancel", id });
      finish((s) => s.reject("call cancelled"));
    },
  };
}

export function call<T = any>(methodId: number, args: unknown[]): Promise<T> {
  return callCancellable<T>(methodId, args).promise;
}

export function request(msg: Record<string, unknown>): Promise<any> {
  if (!transport) return Promise.reject("no connection to the back end");
  return transport.request(msg);
}

export function post(msg: Record<string, unknown>): void {
  transport?.post(msg);
}
