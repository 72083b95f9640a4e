// The desktop program entry: App, the GTK host, the main window and the event loop.
#pragma once

#include <functional>
#include <vector>

#include "app/app.h"
#include "app/service_entry.h"
#include "framework/application.h"

namespace quillo::entry {

// Runs the desktop window until the user quits; returns the exit status. `started`, when
// set, runs on the UI thread once the main window exists (the smoke test's entry uses it).
int DesktopMain(std::vector<app::ServiceEntry> services,
                std::function<void(app::App&, framework::Application&, framework::Window&)> started = nullptr);

}  // namespace quillo::entry
