// Browser panes are native windows above the page and would cover every overlay, so while
// any overlay is open the panes are hidden. The browser tab registers how to hide and show
// them; until it does, this only counts.
import { useEffect } from "react";

let hidePanes: () => void = () => undefined;
let showPanes: () => void = () => undefined;
const openOverlays = new Set<symbol>();

export function registerPaneVisibility(hide: () => void, show: () => void): void {
  hidePanes = hide;
  showPanes = show;
}

export function overlayOpened(token: symbol): void {
  const wasEmpty = openOverlays.size === 0;
  openOverlays.add(token);
  if (wasEmpty) hidePanes();
}

export function overlayClosed(token: symbol): void {
  if (!openOverlays.delete(token)) return;
  if (openOverlays.size === 0) showPanes();
}

export function anyOverlayOpen(): boolean {
  return openOverlays.size > 0;
}

// Hides the panes for as long as `open` is true and the calling component is shown.
export function usePaneGuard(open: boolean): void {
  useEffect(() => {
    if (!open) return;
    const token = Symbol("overlay");
    overlayOpened(token);
    return () => overlayClosed(token);
  }, [open]);
}
