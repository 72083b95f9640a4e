// BrowserAPI: the page's road to the browser panes. Each operation carries the call over
// to the UI thread, where the pane manager lives, and returns at once; it does nothing
// before the desktop is attached or where the host has no panes.
//
// Thread safety: every operation may run concurrently from any thread.
#pragma once

#include <functional>
#include <string>

#include "app/api/BrowserAPI.h"
#include "app/frontend.h"
#include "base/error.h"

namespace quillo::browser {
class Manager;
}

namespace quillo::app {

class BrowserAPI {
 public:
  // `panes` gives the browser panes, null before the desktop is attached.
  BrowserAPI(Frontend& front, std::function<browser::Manager*()> panes) : front_(front), panes_(std::move(panes)) {}

  base::Status Navigate(const std::string& id, const std::string& url);
  // The same as Navigate.
  base::Status Open(const std::string& id, const std::string& url);
  base::Status OpenTab(const std::string& id, const std::string& url);
  base::Status Show(const std::string& id);
  base::Status Hide(const std::string& id);
  base::Status SetRect(int x, int y, int width, int height);
  base::Status Back(const std::string& id);
  base::Status Forward(const std::string& id);
  base::Status Reload(const std::string& id);
  base::Status CloseTab(const std::string& id);
  // Panes keep their place in the window's stacking by themselves: nothing to do.
  base::Status Restack(const std::string& id);
  base::Status Close();
  // Whether this host shows web pages in panes (the headless host does not).
  base::Result<bool> Available();

 private:
  template <typename F>
  base::Status OnUi(F fn);

  Frontend& front_;
  const std::function<browser::Manager*()> panes_;
};

}  // namespace quillo::app
