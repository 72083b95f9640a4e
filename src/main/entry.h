// The program entries' shared steps: the framework options, the main window with its
// listeners, and the two ways to run (desktop window or headless loopback host).
//
// Thread safety: main thread only, before and around the event loop.
#pragma once

#include <vector>

#include "app/app.h"
#include "app/service_entry.h"
#include "framework/application.h"
#include "framework/window.h"

namespace quillo::entry {

framework::WindowOptions MainWindowOptions();

// Name, description, the App's services bound in order, the embedded page and App's
// Shutdown as the shutdown hook.
framework::ApplicationOptions FrameworkOptions(app::App& app);

// Creates the main window and registers its listeners: dropped files on the SFTP panel
// become "sftp:drop"; closing quits at once through the shutdown hook.
framework::Window* OpenMainWindow(app::App& app, framework::Application& desktop);

// Runs the headless host; arguments: [--port N]. Returns the exit status.
int ServeMain(int argc, char** argv, std::vector<app::ServiceEntry> services);

}  // namespace quillo::entry
