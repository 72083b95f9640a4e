// The desktop window with the tests' EchoAPI bound, for the smoke test under Xvfb. Once the
// window exists it drives the page until a call has round-tripped (the page reports the
// answer through EchoAPI.Report on standard output), then closes the window when a line
// "close" arrives on standard input; a line "js CODE" runs CODE in the page. With a file argument, that file's script is run instead
// (the benchmarks use it); it too runs once, when the page runtime is up.
#include <glib.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/api/product_services.h"
#include "app/api/test_services.h"
#include "app/echo_api.h"
#include "framework/method_id.h"
#include "main/desktop.h"

int main(int argc, char** argv) {
  auto services = quillo::app::ProductServices();
  for (auto& e : quillo::app::EchoServices()) services.push_back(std::move(e));
  using quillo::framework::MethodId;
  std::string script =
      "if (window.quillo && !window.__smoke) { window.__smoke = true;"
      " const q = window.quillo;"
      " let events = 0; q.subscribe('smoke', () => events++);"
      " q.call(" + std::to_string(MethodId("EchoAPI", "Echo")) + ", ['round trip'])"
      "  .then((r) => q.call(" + std::to_string(MethodId("EchoAPI", "Emit")) + ", ['smoke', 4, 250]).then(() => r))"
      "  .then((r) => new Promise((ok) => setTimeout(() => ok(r), 300)))"
      "  .then((r) => q.call(" + std::to_string(MethodId("EchoAPI", "Report")) + ", ['echo=' + r + ' events=' + events"
      "     + ' size=' + window.innerWidth + 'x' + window.innerHeight + ' title=' + document.title]));"
      "}";
  if (argc > 1) {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    script = "if (window.quillo && !window.__smoke) { window.__smoke = true;\n" + text.str() + "\n}";
  }
  return quillo::entry::DesktopMain(std::move(services), [script](quillo::app::App&, quillo::framework::Application&,
                                                                   quillo::framework::Window& main) {
    // Until the page is up the script finds no runtime and does nothing; it runs at most once.
    // Offered until the page first reports: a script call every 250 ms would keep an idle
    // window busy.
    auto* w = &main;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 250, [](gpointer data) -> gboolean {
      if (quillo::app::EchoAPI::AnyReport()) return G_SOURCE_REMOVE;
      auto* pair = static_cast<std::pair<quillo::framework::Window*, std::string>*>(data);
      pair->first->RunScript(pair->second);
      return G_SOURCE_CONTINUE;
    }, new std::pair<quillo::framework::Window*, std::string>(w, script), [](gpointer data) {
      delete static_cast<std::pair<quillo::framework::Window*, std::string>*>(data);
    });
    std::thread([w] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line == "close") w->Close();
        // "js CODE": runs CODE in the page (the pane test steps through the page this way).
        if (line.starts_with("js ")) w->RunScript(line.substr(3));
      }
    }).detach();
  });
}
