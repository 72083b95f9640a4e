// Start of the page: platform marks, the saved connections and settings, the theme and the
// language following the settings, the window title following the active tab, the global
// shortcuts, and the tab restore after the first successful connection load.
import { setLanguage } from "../i18n/translate";
import { startThemeApplier } from "../theme/apply";
import { SessionsAPI, errorText } from "../services/backend";
import { settingsStore } from "../stores/settings_store";
import { connectionsStore } from "../stores/connections_store";
import { TabRestore, afterFirstLoad } from "../stores/restore";
import { tabStore } from "../stores/tab_store";
import { isTerminal } from "../stores/tab_types";
import { closeActiveTab, connectSaved, newLocalTerminal, openBrowserTab, openDatabaseTab, openSettings, splitTerminal } from "../tabs/controller";
import { assistantStore } from "../stores/assistant_store";
import { layoutStore } from "../stores/layout_store";
import { installShortcuts } from "../shortcuts/shortcuts";
import { markPlatform } from "./platform";
import { followWindowTitle } from "./window_title";
import { showNotice } from "../stores/notice_store";
import { subscribe } from "../runtime/events";
import { HostKeysUnsaved } from "../events/names";
import { keepTerminalFocus } from "../ui/focus";

// Areas plug into the frame from modules of this name (see tabs/content_registry.ts).
import.meta.glob("../*/frame_parts.{ts,tsx}", { eager: true });

export function startFrame(): void {
  markPlatform(document.body, navigator.userAgent);
  keepTerminalFocus();
  // The page's stores for scripts that drive it (tests, the console), beside the runtime's handle.
  (window as any).quillo = { ...(window as any).quillo, stores: { tabs: tabStore, settings: settingsStore, layout: layoutStore, assistant: assistantStore } };

  const theme = startThemeApplier();
  const follow = () => {
    const view = settingsStore.getState().view;
    if (view) theme.set({ theme: view.theme, customAccent: view.customAccent, customMode: view.customMode });
    setLanguage(view?.language);
  };
  settingsStore.subscribe((s, prev) => {
    if (s.view !== prev.view) follow();
  });

  followWindowTitle(tabStore, (title) => {
    document.title = title;
    SessionsAPI.SetWindowTitle(title).catch(() => undefined);
  });

  installShortcuts(
    window,
    navigator.platform,
    () => {
      const s = tabStore.getState();
      const active = s.tabs.find((t) => t.sessionId === s.activeId);
      return { tabCount: s.tabs.length, hasActive: active !== undefined, activeIsTerminal: isTerminal(active) };
    },
    (action) => {
      switch (action.kind) {
        case "newLocal":
          void newLocalTerminal();
          break;
        case "closeActive":
          void closeActiveTab();
          break;
        case "split":
          void splitTerminal();
          break;
        case "activate":
          tabStore.getState().setActive(tabStore.getState().tabs[action.index].sessionId);
          break;
      }
    },
  );

  const restore = new TabRestore(tabStore, assistantStore);
  afterFirstLoad(connectionsStore, () =>
    void restore.restore({
      local: newLocalTerminal,
      ssh: async (id) => {
        const c = connectionsStore.getState().connections.find((x) => x.id === id);
        return c ? connectSaved(c) : null;
      },
      browser: openBrowserTab,
      database: openDatabaseTab,
      settings: () => openSettings(),
    }),
  );
  connectionsStore
    .getState()
    .reload()
    .catch((err) => showNotice(errorText(err)));
  void settingsStore.getState().load();
  // Trusted host keys that cannot be written down would be asked for again after a restart.
  subscribe(HostKeysUnsaved, (data) => showNotice(String((data as { message?: unknown })?.message ?? "")));
}
