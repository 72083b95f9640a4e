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
