// Manager: the browser tabs' panes. Each tab id chosen by the page has at most one pane;
// all panes share the one rectangle the page reports, and only the active tab's pane is
// visible, once it has been given an address and a rectangle is known.
//
// Addresses other than http, https and about:blank are refused. A pane never gets the
// bridge to the back end nor the page's events.
//
// Thread safety: UI thread only. Every operation, the native calls included, runs there
// (BrowserAPI carries page calls over); nothing here blocks waiting for that thread, so
// no lock is held across it and shutdown cannot deadlock.
#pragma once

#include <map>
#include <string>

#include "base/log.h"
#include "framework/panes.h"

namespace quillo::browser {

class Manager {
 public:
  // `panes` is the host's pane host (nullptr where the host has none); it outlives this.
  Manager(const base::Logger& log, framework::PaneHost* panes) : log_(log), panes_(panes) {}

  void Navigate(const std::string& tab, const std::string& url);
  void OpenTab(const std::string& tab, const std::string& url);
  void Show(const std::string& tab);
  void Hide(const std::string& tab);
  void SetRect(int x, int y, int width, int height);
  void Back(const std::string& tab);
  void Forward(const std::string& tab);
  void Reload(const std::string& tab);
  void CloseTab(const std::string& tab);
  void Close();

  bool Available() const { return panes_ != nullptr; }

 private:
  struct Tab {
    bool navigated = false;
  };
  // The tab's pane, made or pointed at `url` (when not empty); nullptr when it cannot be made.
  Tab* Ensure(const std::string& tab, const std::string& url);
  void Layout();
  // Shows the active tab's pane once it has an address and a rectangle is known.
  void RevealActive();
  bool Refused(const std::string& url) const;

  const base::Logger& log_;
  framework::PaneHost* panes_;
  std::map<std::string, Tab> tabs_;
  std::string active_;
  framework::PaneRect rect_;
  bool has_rect_ = false;
};

}  // namespace quillo::browser
