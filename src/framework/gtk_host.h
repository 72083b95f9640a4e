// GtkHost: the desktop host, a GTK 3 window with a WebKitGTK view showing the embedded page.
//
// The page is served over the "quillo" URI scheme (registered secure and CORS-enabled) at
// quillo://app/. Calls come through the script message handler "quillo" with a reply,
// answered from worker threads; events go to the page in ordered batches, one page
// function call per batch with the batch as one string argument. Only the main view has
// the handler, it answers only while the view shows our own origin, and the view never
// navigates off it: http, https and mailto addresses open in the system's browser. The
// web process runs in WebKit's sandbox; the page's storage persists in a website-data
// folder (mode 0700).
//
// Thread safety: as Application; construct, CreateWindow and Run on the main thread,
// which is the UI thread.
#pragma once

#include <memory>
#include <string>

#include "framework/application.h"

namespace quillo::framework {

struct GtkOptions {
  std::string website_data_dir;  // made with mode 0700
};

class GtkHost : public Application {
 public:
  // Settles what must be chosen before any thread starts: WebKit's renderer by what the
  // machine offers. Without a GPU render node the DMA-BUF renderer copies every frame in
  // software and holds the first one for seconds; there the shared-memory path is taken. A
  // machine with a GPU keeps the accelerated path, and the user's own choice stands. And
  // WebKit's watch on the whole machine's memory stays off: it reads the kernel's memory
  // tables a byte a call every few seconds, forever (0.2-0.3 % of a core on a virtual
  // machine, most of what an idle window costs); the page's own process still keeps to its
  // memory limit.
  static void PrepareProcess();
  // Initialises GTK; fails when no display can be opened.
  static base::Result<std::unique_ptr<GtkHost>> Create(ApplicationOptions opts, GtkOptions gtk);
  ~GtkHost() override;

  Window* CreateWindow(const WindowOptions& opts) override;
  base::Status Run() override;
  void Quit() override;
  void RunOnUi(std::function<void()> fn) override;
  Dialogs& dialogs() override;
  PaneHost* panes() override;

  struct Impl;

 protected:
  void PostEvent(std::string piece) override;
  void WindowCommand(Window* from, std::string_view op) override;
  void LaunchUrl(const std::string& url) override;
  void SetClipboardText(const std::string& text) override;
  void ClipboardText(Selection which, std::function<void(std::string)> done) override;
  void SetColourScheme(bool dark) override;

 private:
  GtkHost(ApplicationOptions opts, GtkOptions gtk);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::framework
