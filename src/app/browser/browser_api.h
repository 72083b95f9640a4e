// BrowserAPI: the page's road to the browser panes. Each operation carries the call over
// to the UI thread, where the pane manager lives, and returns at once; it does nothing
// before the desktop is attached or where the host has no panes.
//
// Thread safety: every operation may run concurrently from any thread.
#pragma once

#include <string>

#include "app/api/BrowserAPI.h"
#include "base/error.h"

namespace quillo::browser {
class Manager;
}

namespace quillo::app {

class App;

class BrowserAPI {
 public:
  explicit BrowserAPI(App& app) : app_(app) {}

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

  App& app_;
};

}  // namespace quillo::app
