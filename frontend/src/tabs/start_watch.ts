// Waiters for the first start of a terminal tab. The connection form stays open while the
// session it opened dials, and takes a failure into its own error line rather than the
// banner. Page thread only.

// null: the tab is connected, or its start went on without the waiter (a changed host key
// is being asked about). Otherwise the error text of the failed start.
export type StartOutcome = string | null;

const waiting = new Map<string, (outcome: StartOutcome) => void>();

export function awaitStart(sessionId: string): Promise<StartOutcome> {
  return new Promise((resolve) => waiting.set(sessionId, resolve));
}

// Hands the outcome to the session's waiter; false when none waits (the caller then shows it
// itself). Each waiter hears once.
export function reportStart(sessionId: string, outcome: StartOutcome): boolean {
  const resolve = waiting.get(sessionId);
  if (!resolve) return false;
  waiting.delete(sessionId);
  resolve(outcome);
  return true;
}
