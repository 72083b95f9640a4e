// The 40 px tab strip, which also drags the window: the tabs with drag reordering, the "+"
// and connections buttons, the overflow menu of hidden tabs, the toolbar and the window
// buttons. Everything clickable is marked data-no-drag so only the empty strip moves the window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslate } from "../i18n/use_translate";
import { Spinner } from "../ui/Spinner";
import { badgeNumbers, tabStore, useTabs } from "../stores/tab_store";
import { closeTab, newLocalTerminal, openBrowserTab, openDatabaseTab, openSettings } from "../tabs/controller";
import { isTerminal, settingsTabId, type Tab } from "../stores/tab_types";
import { layoutStore, useLayout } from "../stores/layout_store";
import { ChevronIcon, CloseIcon, DatabaseIcon, GearIcon, GlobeIcon, PlusIcon, ServerIcon, UpdateIcon } from "../ui/icons";
import { WindowButtons } from "./WindowButtons";
import { shownTabTitle } from "./window_title";
import { useUpdateVersion } from "../stores/update_store";

// A press becomes a drag once the pointer moved further than this horizontally.
export const dragThreshold = 5;
const overflowCloseDelay = 140;

// The first tab whose horizontal midpoint lies right of x; the end when none.
export function dropIndex(midpoints: readonly number[], x: number): number {
  const i = midpoints.findIndex((m) => m > x);
  return i < 0 ? midpoints.length : i;
}

// Tabs whose box reaches more than 1 px beyond [left, right].
export function hiddenTabIds(boxes: ReadonlyArray<{ id: string; left: number; right: number }>, left: number, right: number): string[] {
  return boxes.filter((b) => b.left < left - 1 || b.right > right + 1).map((b) => b.id);
}

// A terminal's status dot; a connected one whose server stopped answering shows that apart.
function TerminalDot({ tab }: { tab: Tab }) {
  const t = useTranslate();
  const silent = tab.silent === true && tab.status === "connected";
  return silent ? (
    <span className="status-dot silent" title={t("term.notAnswering")} aria-label={t("term.notAnswering")} />
  ) : (
    <span className={`status-dot ${tab.status}`} aria-hidden="true" />
  );
}

// What a tab shows, in the strip and in the overflow menu alike: its status, title, badge
// number and close button.
function TabItemParts({ tab, badge }: { tab: Tab; badge: number | undefined }) {
  const t = useTranslate();
  return (
    <>
      {isTerminal(tab) && (tab.status === "connecting" ? <Spinner size={10} /> : <TerminalDot tab={tab} />)}
      <span className="tab-title">{shownTabTitle(tab)}</span>
      {badge !== undefined && <span className="badge">{badge}</span>}
      <button
        className="tab-close"
        title={t("tab.close")}
        aria-label={t("tab.close")}
        onClick={(e) => {
          e.stopPropagation();
          void closeTab(tab.sessionId);
        }}
      >
        <CloseIcon size={10} />
      </button>
    </>
  );
}

interface DragState {
  id: string;
  pointerId: number;
  startX: number;
  dragging: boolean;
}

export function TabStrip() {
  const t = useTranslate();
  const tabs = useTabs((s) => s.tabs);
  const activeId = useTabs((s) => s.activeId);
  const pickerOpen = useLayout((s) => s.pickerOpen);
  const updateVersion = useUpdateVersion();
  const badges = badgeNumbers(tabs);
  const active = tabs.find((x) => x.sessionId === activeId);

  const scrollRef = useRef<HTMLDivElement>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  const tabRefs = useRef(new Map<string, HTMLDivElement>());
  const drag = useRef<DragState | null>(null);
  const dragged = useRef(false);
  const [draggingId, setDraggingId] = useState<string | null>(null);
  const [hidden, setHidden] = useState<string[]>([]);
  const [overflowing, setOverflowing] = useState(false);

  // The visible part of the scrolling area, minus the sticky buttons at its right edge.
  const visibleRange = useCallback(() => {
    const el = scrollRef.current!;
    const box = el.getBoundingClientRect();
    const actions = actionsRef.current?.getBoundingClientRect().width ?? 0;
    return { left: box.left, right: box.right - actions };
  }, []);

  const measure = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    setOverflowing(el.scrollWidth > el.clientWidth + 1);
    const { left, right } = visibleRange();
    const boxes = [...tabRefs.current.entries()].map(([id, node]) => {
      const r = node.getBoundingClientRect();
      return { id, left: r.left, right: r.right };
    });
    const next = hiddenTabIds(boxes, left, right);
    setHidden((prev) => (prev.length === next.length && prev.every((v, i) => v === next[i]) ? prev : next));
  }, [visibleRange]);

  useLayoutEffect(measure, [tabs, measure]);
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    el.addEventListener("scroll", measure, { passive: true });
    return () => {
      ro.disconnect();
      el.removeEventListener("scroll", measure);
    };
  }, [measure]);

  // The least scroll that brings a tab fully into view.
  const reveal = useCallback(
    (id: string) => {
      const el = scrollRef.current;
      const node = tabRefs.current.get(id);
      if (!el || !node) return;
      const { left, right } = visibleRange();
      const r = node.getBoundingClientRect();
      if (r.left < left) el.scrollLeft -= left - r.left;
      else if (r.right > right) el.scrollLeft += r.right - right;
      measure();
    },
    [visibleRange, measure],
  );
  useLayoutEffect(() => {
    if (activeId) reveal(activeId);
  }, [activeId, reveal]);

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>, id: string) => {
    if (e.button !== 0 || (e.target as Element).closest(".tab-close")) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { id, pointerId: e.pointerId, startX: e.clientX, dragging: false };
    dragged.current = false;
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    if (!d.dragging) {
      if (Math.abs(e.clientX - d.startX) <= dragThreshold) return;
      d.dragging = true;
      dragged.current = true;
      setDraggingId(d.id);
    }
    const order = tabStore.getState().tabs.map((x) => x.sessionId);
    const mids = order.map((id) => {
      const r = tabRefs.current.get(id)?.getBoundingClientRect();
      return r ? r.left + r.width / 2 : 0;
    });
    tabStore.getState().moveTabToIndex(d.id, dropIndex(mids, e.clientX));
  };
  const endDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== e.pointerId) return;
    drag.current = null;
    setDraggingId(null);
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };

  return (
    <div className="tabstrip" data-drag-region>
      <div className="tabs-scroll" ref={scrollRef} data-drag-region>
        {tabs.map((tab) => (
          <div
            key={tab.sessionId}
            ref={(node) => {
              if (node) tabRefs.current.set(tab.sessionId, node);
              else tabRefs.current.delete(tab.sessionId);
            }}
            className={`tab${tab.sessionId === activeId ? " active" : ""}${tab.sessionId === draggingId ? " dragging" : ""}`}
            data-no-drag
            data-tab-id={tab.sessionId}
            role="tab"
            aria-selected={tab.sessionId === activeId}
            title={shownTabTitle(tab)}
            onPointerDown={(e) => onPointerDown(e, tab.sessionId)}
            onPointerMove={onPointerMove}
            onPointerUp={endDrag}
            onPointerCancel={endDrag}
            tabIndex={0}
            onKeyDown={(e) => {
              if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                e.preventDefault();
                tabStore.getState().setActive(tab.sessionId);
              }
            }}
            onClick={() => {
              if (dragged.current) {
                dragged.current = false;
                return;
              }
              tabStore.getState().setActive(tab.sessionId);
            }}
          >
            <TabItemParts tab={tab} badge={badges.get(tab.sessionId)} />
          </div>
        ))}
        <div className="tabs-actions" ref={actionsRef} data-no-drag>
          <button className="icon-btn" title={t("tab.new")} aria-label={t("tab.new")} onClick={() => void newLocalTerminal()}>
            <PlusIcon />
          </button>
          <button
            className={`icon-btn${pickerOpen ? " active" : ""}`}
            data-picker-anchor
            title={t("tab.connections")}
            aria-label={t("tab.connections")}
            onClick={() => layoutStore.getState().setPickerOpen(!layoutStore.getState().pickerOpen)}
          >
            <ServerIcon />
          </button>
        </div>
      </div>
      {overflowing && hidden.length > 0 && <OverflowMenu hidden={hidden} badges={badges} onChoose={(id) => {
        tabStore.getState().setActive(id);
        reveal(id);
      }} />}
      <div className="toolbar" data-no-drag>
        <button className={`icon-btn${active?.kind === "browser" ? " active" : ""}`} title={t("tab.browserNew")} aria-label={t("tab.browserNew")} onClick={() => openBrowserTab()}>
          <GlobeIcon />
        </button>
        <button className="icon-btn" title={t("tab.database")} aria-label={t("tab.database")} onClick={() => openDatabaseTab()}>
          <DatabaseIcon />
        </button>
        {updateVersion && (
          <button className="icon-btn update" title={t("tab.updateAvailable", { v: updateVersion })} aria-label={t("tab.updateAvailable", { v: updateVersion })} onClick={() => openSettings()}>
            <UpdateIcon />
          </button>
        )}
        <button className={`icon-btn${activeId === settingsTabId ? " active" : ""}`} title={t("tab.settings")} aria-label={t("tab.settings")} onClick={() => openSettings()}>
          <GearIcon />
        </button>
      </div>
      <WindowButtons />
    </div>
  );
}

function OverflowMenu({ hidden, badges, onChoose }: { hidden: string[]; badges: Map<string, number>; onChoose(id: string): void }) {
  const t = useTranslate();
  const tabs = useTabs((s) => s.tabs);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const closeTimer = useRef<number | undefined>(undefined);
  const hiddenTabs = tabs.filter((x) => hidden.includes(x.sessionId));

  const cancelClose = () => window.clearTimeout(closeTimer.current);
  useEffect(() => cancelClose, []);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    const onPress = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [open]);

  const label = `${t("tab.overflow")} (${hiddenTabs.length})`;
  return (
    <div
      className="overflow"
      ref={ref}
      data-no-drag
      onMouseEnter={() => {
        cancelClose();
        setOpen(true);
      }}
      onMouseLeave={() => {
        cancelClose();
        closeTimer.current = window.setTimeout(() => setOpen(false), overflowCloseDelay);
      }}
    >
      <button className="icon-btn overflow-btn" title={label} aria-label={label} aria-expanded={open} onClick={() => setOpen(true)}>
        <span className="overflow-count">{hiddenTabs.length}</span>
        <ChevronIcon />
      </button>
      {open && (
        <div className="popup overflow-menu" role="menu">
          {hiddenTabs.map((tab) => (
            <div
              key={tab.sessionId}
              className="overflow-item"
              role="menuitem"
              data-tab-id={tab.sessionId}
              onClick={() => {
                setOpen(false);
                onChoose(tab.sessionId);
              }}
            >
              <TabItemParts tab={tab} badge={badges.get(tab.sessionId)} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
