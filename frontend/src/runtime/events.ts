// Event subscription: handlers by exact event name, called with the event's data in the
// order the back end emitted the events.

type Handler = (data: any) => void;

const handlers = new Map<string, Set<Handler>>();

// Registers `handler` for every event named exactly `name`; returns the unsubscribe.
export function subscribe(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  // Each subscription is its own entry, so one handler subscribed twice runs twice and
  // each unsubscribe removes one.
  const entry: Handler = (data) => handler(data);
  set.add(entry);
  return () => {
    const s = handlers.get(name);
    if (!s) return;
    s.delete(entry);
    if (s.size === 0) handlers.delete(name);
  };
}

// Delivers one batch: a list of [name, data] pairs.
export function deliverBatch(batch: Array<[string, unknown]>): void {
  for (const [name, data] of batch) {
    const set = handlers.get(name);
    if (!set) continue;  // nobody listens: dropped
    for (const h of [...set]) {
      try {
        h(data);
      } catch (err) {
        console.error(`event handler for "${name}" failed:`, err);
      }
    }
  }
}
