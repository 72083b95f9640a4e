// The page's frame: banner, tab strip, session header, then the workspace with the tab
// contents, the dock and the side panels, or the home screen when no tab is open and the
// dock is empty. Shared dialogs and menus are drawn above it.
import { useEffect, useState } from "react";
import { subscribe } from "../runtime/events";
import { AppWindowDrag } from "../events/names";
import { useTabs } from "../stores/tab_store";
import { frameSlot, tabContent, useDockIsEmpty } from "../tabs/content_registry";
import type { Tab } from "../stores/tab_types";
import { PasswordPrompt } from "../tabs/PasswordPrompt";
import { Home } from "../home/Home";
import { Banner } from "./Banner";
import { TabStrip } from "./TabStrip";
import { Dialogs } from "./Dialogs";
import { ContextMenu } from "./ContextMenu";

function TabContents({ tabs, activeId }: { tabs: Tab[]; activeId: string | null }) {
  return (
    <>
      {tabs.map((tab) => {
        const entry = tabContent(tab.kind);
        const active = tab.sessionId === activeId;
        if (!entry || (!active && !entry.keepMounted)) return null;
        const Content = entry.component;
        return (
          <div key={tab.sessionId} className={`tab-content kind-${tab.kind}`} hidden={!active} data-tab-content={tab.sessionId}>
            <Content tab={tab} active={active} />
          </div>
        );
      })}
    </>
  );
}

export function Frame() {
  const tabs = useTabs((s) => s.tabs);
  const activeId = useTabs((s) => s.activeId);
  const active = tabs.find((t) => t.sessionId === activeId);
  const dockEmpty = useDockIsEmpty();
  const [windowDrag, setWindowDrag] = useState(false);
  useEffect(() => subscribe(AppWindowDrag, (data) => setWindowDrag(data === true)), []);

  const showHome = tabs.length === 0 && dockEmpty;
  const showHeader = active !== undefined && active.kind !== "settings" && active.kind !== "browser";

  return (
    <div className="frame">
      <Banner />
      <TabStrip />
      {showHeader && frameSlot("sessionHeader").map((Part, i) => <Part key={i} tab={active} />)}
      <div className={`body${windowDrag ? " dimmed" : ""}`}>
        {showHome ? (
          <Home />
        ) : (
          <main className="workspace">
            <div className="tab-stack">
              <TabContents tabs={tabs} activeId={activeId} />
            </div>
            {frameSlot("dock").map((Part, i) => (
              <Part key={i} tab={active} />
            ))}
          </main>
        )}
        {frameSlot("sidePanel").map((Part, i) => (
          <Part key={i} tab={active} />
        ))}
      </div>
      {frameSlot("overlay").map((Part, i) => (
        <Part key={i} tab={active} />
      ))}
      <PasswordPrompt />
      <Dialogs />
      <ContextMenu />
    </div>
  );
}
