// Whether a page overlay covers the browser panes (ui/panes.ts tells): the panes are
// native views above the page and would hide the overlay. Page thread only.
import { useSyncExternalStore } from "react";
import { anyOverlayOpen, registerPaneVisibility } from "../ui/panes";

let covered = anyOverlayOpen();
const listeners = new Set<() => void>();
const set = (v: boolean) => {
  covered = v;
  for (const l of listeners) l();
};

registerPaneVisibility(
  () => set(true),
  () => set(false),
);

export function usePanesCovered(): boolean {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => covered,
  );
}
