// Polls a connected SSH session's host figures: at once, then 5 s after each answer, never
// two calls at a time. Stopping (other tab, no longer connected, unmounted) drops late answers.

import { useEffect, useState } from "react";
import { SessionsAPI, errorText } from "../services/backend";
import type { HostStats } from "./stats_format";

const interval = 5000;

export function useHostStats(sessionId: string, enabled: boolean): { stats: HostStats | null; error: string } {
  const [stats, setStats] = useState<HostStats | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    setStats(null);
    setError("");
    if (!enabled) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const s = await SessionsAPI.SystemStats(sessionId);
        if (stopped) return;
        setStats(s);
        setError("");
      } catch (err) {
        if (stopped) return;
        setError(errorText(err));
      }
      timer = setTimeout(tick, interval);
    };
    void tick();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [sessionId, enabled]);
  return { stats, error };
}
