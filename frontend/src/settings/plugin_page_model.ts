// The plug-in page's logic: plug-in names without their release decorations, the install
// state as the plug-in events move it, and the progress figure. Pure functions.

export interface InstallProgress {
  file: string;
  done: number;
  total: number;
}

export interface InstallState {
  running: boolean;
  progress: InstallProgress | null;
  // The last failure's text ("" when none).
  error: string;
  // New files wait for the next start of the program.
  restartHint: boolean;
}

export const idleInstall: InstallState = { running: false, progress: null, error: "", restartHint: false };

// Without a leading "yuq-" and a trailing ".exe", as release files name plug-ins.
export function shortPluginName(name: string): string {
  let s = name.startsWith("yuq-") ? name.slice(4) : name;
  if (s.endsWith(".exe")) s = s.slice(0, -4);
  return s;
}

export function installedNames(plugins: ReadonlyArray<{ name: string }> | null | undefined): Set<string> {
  return new Set((plugins ?? []).map((p) => shortPluginName(p.name)));
}

// floor(done × 100 ÷ total), at most 100; null when the total is unknown.
export function progressPercent(p: InstallProgress): number | null {
  if (!(p.total > 0)) return null;
  return Math.min(100, Math.floor((p.done * 100) / p.total));
}

export function installStarted(): InstallState {
  return { running: true, progress: null, error: "", restartHint: false };
}

export function onInstallProgress(s: InstallState, data: unknown): InstallState {
  const d = (data ?? {}) as { file?: unknown; done?: unknown; total?: unknown };
  return { ...s, progress: { file: String(d.file ?? ""), done: Number(d.done ?? 0), total: Number(d.total ?? -1) } };
}

export function onInstallDone(): InstallState {
  return { running: false, progress: null, error: "", restartHint: true };
}

export function onInstallError(data: unknown): InstallState {
  const d = (data ?? {}) as { message?: unknown; files?: unknown };
  const files = Array.isArray(d.files) ? d.files : [];
  return { running: false, progress: null, error: typeof d.message === "string" ? d.message : String(data), restartHint: files.length > 0 };
}
