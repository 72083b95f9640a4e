// The copy-and-paste context menu's registry: terminal views register their element with a
// copy function, a paste function, a has-selection test and a way to take the keyboard back
// once the menu is done. Page thread only.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface CopyPasteTarget {
  copy(): void;
  paste(text: string): void;
  hasSelection(): boolean;
  focus(): void;
}

const targets = new Map<Element, CopyPasteTarget>();

export function registerCopyPaste(el: Element, target: CopyPasteTarget): () => void {
  targets.set(el, target);
  return () => {
    if (targets.get(el) === target) targets.delete(el);
  };
}

// The nearest registered element at or above `el`.
export function copyPasteTargetFor(el: Element | null): CopyPasteTarget | null {
  for (let at = el; at; at = at.parentElement) {
    const t = targets.get(at);
    if (t) return t;
  }
  return null;
}

export interface ContextMenuState {
  menu: { x: number; y: number; target: CopyPasteTarget; canCopy: boolean } | null;
}

export const contextMenuStore = createStore<ContextMenuState>()(() => ({ menu: null }));

export function useContextMenu() {
  return useStore(contextMenuStore, (s) => s.menu);
}

export function closeContextMenu(): void {
  if (contextMenuStore.getState().menu) contextMenuStore.setState({ menu: null });
}

// A right click inside a registered element opens the menu at the pointer instead of the
// browser's; elsewhere it only closes ours.
export function onContextMenuEvent(e: MouseEvent): void {
  const target = copyPasteTargetFor(e.target as Element | null);
  if (!target) {
    closeContextMenu();
    return;
  }
  e.preventDefault();
  contextMenuStore.setState({ menu: { x: e.clientX, y: e.clientY, target, canCopy: target.hasSelection() } });
}
