// GtkPanes: the desktop host's browser panes, WebKitWebViews in the main window's overlay
// above the page's view, each with an ephemeral web context of its own and no message
// handler. A pane sits at the page's placeholder rectangle through its margins and size
// request; GTK's logical pixels are the page's CSS pixels (HiDPI scaling is GTK's).
//
// Thread safety: UI thread only, as PaneHost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

#include "framework/panes.h"

namespace quillo::framework {

class GtkPanes : public PaneHost {
 public:
  // `overlay` finds the main window's overlay (nullptr before it exists or once it is gone).
  explicit GtkPanes(std::function<GtkOverlay*()> overlay) : overlay_(std::move(overlay)) {}
  ~GtkPanes() override;

  bool Create(const std::string& id, const std::string& url) override;
  void Load(const std::string& id, const std::string& url) override;
  void Place(const std::string& id, const PaneRect& rect) override;
  void SetVisible(const std::string& id, bool visible) override;
  void Back(const std::string& id) override;
  void Forward(const std::string& id) override;
  void Reload(const std::string& id) override;
  void Destroy(const std::string& id) override;
  std::string Address(const std::string& id) const override;

 private:
  WebKitWebView* Find(const std::string& id) const;
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer);

  std::function<GtkOverlay*()> overlay_;
  std::map<std::string, WebKitWebView*> views_;
};

}  // namespace quillo::framework
