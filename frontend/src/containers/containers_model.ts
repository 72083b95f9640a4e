// The containers panel's rules: segments, the reference that removes an image, the lines of
// the create form, a pull row's text and the member line of a network. Pure functions.
import type { ImageView, NetworkView } from "../services/backend";
import type { Pull } from "../dock/container_store";

export type Segment = "containers" | "images" | "networks";
export const segments: readonly Segment[] = ["containers", "images", "networks"];

export const networkDrivers = ["bridge", "overlay", "macvlan", "ipvlan"] as const;

// An untagged image goes by its id.
export function imageRef(img: ImageView): string {
  return img.tag === "" || img.tag === "<none>" ? img.id : img.tag;
}

// One specification per line: trimmed, blank lines dropped.
export function specLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// What a pull row says: its error, else its last line, else done or working.
export function pullText(p: Pull, doneText: string, workingText: string): string {
  if (p.status === "error") return p.error;
  if (p.line !== "") return p.line;
  return p.status === "done" ? doneText : workingText;
}

// Below a network's name: its members, else the short id.
export function networkSubline(n: NetworkView): string {
  return n.containers ? n.containers : n.id.slice(0, 12);
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

// docker's own wording of a duration ("17 minutes", "About an hour"), in the page's language.
const durations: Array<[RegExp, string]> = [
  [/^Less than a second$/, "underSecond"],
  [/^1 second$/, "oneSecond"],
  [/^About a minute$/, "aboutMinute"],
  [/^About an hour$/, "aboutHour"],
  [/^(\d+) (second|minute|hour|day|week|month|year)s$/, ""],
];

function durationText(text: string, t: Translate): string | null {
  for (const [pattern, key] of durations) {
    const m = pattern.exec(text);
    if (m) return key !== "" ? t(`containers.time.${key}`) : t(`containers.time.${m[2]}s`, { n: m[1] });
  }
  return null;
}

const healthKeys: Record<string, string> = { Paused: "paused", healthy: "healthy", unhealthy: "unhealthy", "health: starting": "starting" };

// A container's status line ("Up 17 minutes (healthy)", "Exited (137) 2 hours ago", "Created")
// in the page's language; a wording docker did not use here stays as it came.
export function containerStateText(status: string, t: Translate): string {
  const fixed: Record<string, string> = { Created: "created", "Removal In Progress": "removing", Dead: "dead" };
  if (fixed[status]) return t(`containers.state.${fixed[status]}`);
  const up = /^Up (.+?)(?: \((Paused|healthy|unhealthy|health: starting)\))?$/.exec(status);
  if (up) {
    const time = durationText(up[1], t);
    if (time === null) return status;
    const line = t("containers.state.up", { time });
    return up[2] ? `${line} (${t(`containers.state.${healthKeys[up[2]]}`)})` : line;
  }
  const ended = /^(Exited|Restarting) \((-?\d+)\) (.+) ago$/.exec(status);
  if (ended) {
    const time = durationText(ended[3], t);
    if (time === null) return status;
    return t(`containers.state.${ended[1] === "Exited" ? "exited" : "restarting"}`, { code: ended[2], time });
  }
  return status;
}
