// The terminal view's rules for sizes and exit lines. Pure functions.

export interface TermSize {
  cols: number;
  rows: number;
}

export type TermStatus = "connecting" | "connected" | "disconnected";

// The size to report after a fit: only a usable size (above 1 both ways) that differs from
// the one reported last.
export function sizeToReport(size: TermSize, last: TermSize): TermSize | null {
  if (size.cols <= 1 || size.rows <= 1) return null;
  if (size.cols === last.cols && size.rows === last.rows) return null;
  return { cols: size.cols, rows: size.rows };
}

export interface ExitPayload {
  code: number;
  message: string;
}

// A missing payload counts as a clean end.
export function exitPayloadOf(data: unknown): { payload: ExitPayload; hasCode: boolean } {
  if (data === null || data === undefined || typeof data !== "object") return { payload: { code: 0, message: "" }, hasCode: true };
  const d = data as Record<string, unknown>;
  const hasCode = typeof d.code === "number";
  return { payload: { code: hasCode ? (d.code as number) : -1, message: typeof d.message === "string" ? d.message : "" }, hasCode };
}

// The yellow line written when the shell ends.
export function exitLine(data: unknown): string {
  const { payload, hasCode } = exitPayloadOf(data);
  const text = hasCode && payload.code === 0 ? "[session closed]" : `[session exited${hasCode ? ` code=${payload.code}` : ""}]`;
  return `\r\n\x1b[33m${text}\x1b[0m\r\n`;
}

export function isCleanExit(data: unknown): boolean {
  const { payload, hasCode } = exitPayloadOf(data);
  return hasCode && payload.code === 0;
}
