#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "events/events.h"
#include "framework/assets.h"
#include "framework/serve_host.h"

namespace quillo::entry {

framework::WindowOptions MainWindowOptions() {
  framework::WindowOptions o;
  o.name = "main";
  o.title = "quillo";
  o.width = 1280;
  o.height = 800;
  o.min_width = 720;
  o.min_height = 480;
  o.url = "/";
  o.frameless = true;
  o.background = {18, 18, 23, 255};
  o.file_drop = true;
  return o;
}

framework::ApplicationOptions FrameworkOptions(app::App& app) {
  framework::ApplicationOptions opts;
  opts.name = "quillo";
  opts.description = "An SSH terminal with a built-in AI assistant";
  if (auto st = app.Bind(opts.bindings); !st) {
    // Two operations with one id would make calls ambiguous: a build fault, caught by the tests.
    app.log().Error("bind services", {{"error", st.error().message()}});
    std::exit(1);
  }
  opts.assets = framework::EmbeddedPage();
  opts.on_shutdown = [&app] { app.Shutdown(); };
  opts.log = &app.log();
  return opts;
}

framework::Window* OpenMainWindow(app::App& app, framework::Application& desktop) {
  framework::Window* main = desktop.CreateWindow(MainWindowOptions());
  main->OnFilesDropped([&app](const framework::FileDrop& drop) {
    auto it = drop.target.find("data-file-drop-target");
    if (it == drop.target.end() || it->second != "sftp") return;
    if (drop.files.empty()) return;
    app.Emit(events::kSftpDrop, base::Json{{"files", drop.files}});
  });
  main->OnClosing([&desktop] { desktop.Quit(); });
  return main;
}

int ServeMain(int argc, char** argv, std::vector<app::ServiceEntry> services) {
  framework::ServeOptions serve;
  app::App::Options app_options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "quillo-serve: bad port %s\n", argv[i]);
        return 2;
      }
      serve.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--test-endpoints") {
      serve.test_endpoints = true;
    } else if (arg == "--event-batch-bytes" && i + 1 < argc) {
      // For the benchmarks that look for the best size.
      char* end = nullptr;
      long bytes = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || bytes < 1024 || bytes > (64L << 20)) {
        std::fprintf(stderr, "quillo-serve: bad event batch size %s\n", argv[i]);
        return 2;
      }
      serve.event_batch_bytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--keepalive-ms" && i + 1 < argc) {
      // For the tests of silent links, which cannot wait 30 s for a keep-alive.
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 100 || ms > 3'600'000) {
        std::fprintf(stderr, "quillo-serve: bad keep-alive interval %s\n", argv[i]);
        return 2;
      }
      app_options.ssh.conn.keepalive_interval = std::chrono::milliseconds(ms);
    } else {
      std::fprintf(stderr,
                   "usage: quillo-serve [--port N] [--test-endpoints] [--event-batch-bytes N] [--keepalive-ms N]\n");
      return 2;
    }
  }
  // Lives until the process ends: work still running at exit ends with it.
  auto* app = new app::App(std::move(services), std::move(app_options));
  framework::ApplicationOptions opts = FrameworkOptions(*app);
  opts.on_page_gone = [app] { app->EndPageSessions(); };
  auto* host = new framework::ServeHost(std::move(opts), serve);
  app->Attach(host);
  OpenMainWindow(*app, *host);
  if (auto st = host->Listen(); !st) {
    std::fprintf(stderr, "quillo-serve: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("quillo-serve: listening on %s\n", host->PageAddress().c_str());
  std::fflush(stdout);
  if (auto st = host->Run(); !st) {
    std::fprintf(stderr, "quillo-serve: %s\n", st.error().message().c_str());
    return 1;
  }
  // Only the streams written here: fflush(nullptr) would wait for every stream's lock, and
  // a thread blocked reading standard input holds that one for as long as it waits.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quillo::entry
