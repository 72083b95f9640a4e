// How the session header writes a host's load figures. Pure functions.

export interface HostStats {
  cpu: number;
  memUsed: number;
  memTotal: number;
  diskUsed: number;
  diskTotal: number;
  rxBps: number;
  txBps: number;
}

// Percent share, rounded; 0 when the total is 0.
export function share(used: number, total: number): number {
  return total > 0 ? Math.round((used / total) * 100) : 0;
}

export function gibibytes(bytes: number): string {
  return `${(bytes / 1024 ** 3).toFixed(1)}G`;
}

export function rate(bytesPerSecond: number): string {
  const v = bytesPerSecond;
  if (v < 1024) return `${Math.round(v)} B/s`;
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB/s`;
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB/s`;
  return `${(v / 1024 ** 3).toFixed(2)} GB/s`;
}

export interface StatsTexts {
  cpu: string;
  mem: string;
  disk: string;
  net: string;
}

// memLabel and diskLabel are the translated "Mem" and "Disk".
export function statsTexts(s: HostStats, memLabel: string, diskLabel: string): StatsTexts {
  return {
    cpu: `CPU ${Math.round(s.cpu)}%`,
    mem: `${memLabel} ${share(s.memUsed, s.memTotal)}% · ${gibibytes(s.memUsed)}/${gibibytes(s.memTotal)}`,
    disk: `${diskLabel} ${share(s.diskUsed, s.diskTotal)}%`,
    net: `↓ ${rate(s.rxBps)} · ↑ ${rate(s.txBps)}`,
  };
}

export function statsErrorText(failLabel: string, error: string): string {
  const cut = error.length > 80 ? `${error.slice(0, 80)}…` : error;
  return `${failLabel}: ${cut}`;
}
