// Where screens plug into the frame. A screen module registers the component that draws a
// tab kind's content, or a piece of the frame around the tabs (the session header, side
// panels, the dock, overlays); the frame draws whatever is registered. Modules named
// "src/<area>/frame_parts.ts(x)" are loaded at start, so an area registers itself without
// the frame importing it by name. Page thread only; register at module load.
import type { ComponentType } from "react";
import type { Tab, TabKind } from "../stores/tab_types";

export interface TabContentProps {
  tab: Tab;
  // Only the active tab's content is visible; the others stay mounted but hidden.
  active: boolean;
}

export interface TabContentEntry {
  component: ComponentType<TabContentProps>;
  // Kept mounted while hidden (terminals keep their emulator); otherwise drawn only when active.
  keepMounted: boolean;
}

// Pieces of the frame around the tab contents:
// - "sessionHeader": above the workspace for an active tab other than settings and browser
// - "sidePanel": beside the workspace, each deciding itself whether it shows for the tab
// - "dock": below the tab contents inside the workspace
// - "overlay": drawn once above everything (pickers, forms, popovers)
export type FrameSlot = "sessionHeader" | "sidePanel" | "dock" | "overlay";

export interface FrameSlotProps {
  // The active tab, when there is one.
  tab: Tab | undefined;
}

const contents = new Map<TabKind, TabContentEntry>();
const slots = new Map<FrameSlot, Array<{ order: number; component: ComponentType<FrameSlotProps> }>>();
let useDockHasContent: () => boolean = () => false;

export function registerTabContent(kinds: TabKind | TabKind[], component: ComponentType<TabContentProps>, options?: { keepMounted?: boolean }): void {
  for (const kind of Array.isArray(kinds) ? kinds : [kinds]) {
    contents.set(kind, { component, keepMounted: options?.keepMounted ?? true });
  }
}

export function tabContent(kind: TabKind): TabContentEntry | undefined {
  return contents.get(kind);
}

// Lower orders are drawn first (left of, or below, higher ones).
export function registerFrameSlot(slot: FrameSlot, component: ComponentType<FrameSlotProps>, order = 0): void {
  const list = slots.get(slot) ?? [];
  list.push({ order, component });
  list.sort((a, b) => a.order - b.order);
  slots.set(slot, list);
}

export function frameSlot(slot: FrameSlot): ComponentType<FrameSlotProps>[] {
  return (slots.get(slot) ?? []).map((e) => e.component);
}

// The home screen shows only while no tab is open and the dock is empty. The dock's owner
// registers a hook that reads its store, so the frame redraws when the dock fills or empties.
export function registerDockHasContent(hook: () => boolean): void {
  useDockHasContent = hook;
}

export function useDockIsEmpty(): boolean {
  return !useDockHasContent();
}
