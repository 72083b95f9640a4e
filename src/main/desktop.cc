#include "main/desktop.h"

#include <cstdio>
#include <cstdlib>

#include "browser/manager.h"
#include "framework/gtk_host.h"
#include "main/entry.h"

namespace quillo::entry {

int DesktopMain(std::vector<app::ServiceEntry> services,
                std::function<void(app::App&, framework::Application&, framework::Window&)> started) {
  framework::GtkHost::PrepareProcess();
  // Lives until the process ends: work still running at exit ends with it.
  auto* app = new app::App(std::move(services));
  framework::GtkOptions gtk;
  gtk.website_data_dir = app->data_dir() + "/webview";
  framework::ApplicationOptions opts = FrameworkOptions(*app);
  opts.on_page_gone = [app] {
    // The gone page's browser tabs go with it; the panes are the UI thread's.
    if (framework::Application* desktop = app->desktop()) {
      desktop->RunOnUi([app] {
        if (browser::Manager* panes = app->browser()) panes->Close();
      });
    }
    app->EndPageSessions();
  };
  auto host = framework::GtkHost::Create(std::move(opts), gtk);
  if (!host) {
    std::fprintf(stderr, "quillo: %s\n", host.error().message().c_str());
    return 1;
  }
  framework::GtkHost* desktop = host->release();
  app->Attach(desktop);
  framework::Window* main = OpenMainWindow(*app, *desktop);
  if (started) started(*app, *desktop, *main);
  if (auto st = desktop->Run(); !st) {
    std::fprintf(stderr, "quillo: %s\n", st.error().message().c_str());
    return 1;
  }
  // Only the streams written here: fflush(nullptr) would wait for every stream's lock, and
  // a thread blocked reading standard input holds that one for as long as it waits.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quillo::entry
