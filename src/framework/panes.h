// PaneHost: the desktop host's browser panes, further web views laid over the main page at
// a rectangle the page reports. Each pane has a web context of its own (no cookies or
// storage shared with the page or other panes), no bridge to the back end, and loads only
// http, https and about:blank; other addresses are refused, also from links inside it.
//
// Thread safety: UI thread only (every call, from Create to Destroy).
#pragma once

#include <string>

namespace quillo::framework {

struct PaneRect {
  int x = 0, y = 0, width = 0, height = 0;  // page pixels, relative to the main view
};

class PaneHost {
 public:
  virtual ~PaneHost() = default;
  // Makes a hidden pane showing `url`; false when the main window is not there.
  virtual bool Create(const std::string& id, const std::string& url) = 0;
  virtual void Load(const std::string& id, const std::string& url) = 0;
  virtual void Place(const std::string& id, const PaneRect& rect) = 0;
  virtual void SetVisible(const std::string& id, bool visible) = 0;
  virtual void Back(const std::string& id) = 0;
  virtual void Forward(const std::string& id) = 0;
  virtual void Reload(const std::string& id) = 0;
  virtual void Destroy(const std::string& id) = 0;
  // The address the pane shows now ("" for an unknown pane).
  virtual std::string Address(const std::string& id) const = 0;
};

// Whether a pane may load `url`: http, https and about:blank only.
bool IsPaneUrl(std::string_view url);

}  // namespace quillo::framework
