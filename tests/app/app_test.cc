/*
 * Runs App against a FakeDesktop and a temporary config folder, and checks event emission, window
 * titles, the order services are made in, the data folder, and shutdown. The fixture points
 * XDG_CONFIG_HOME at a fresh folder before a test constructs its App, because the data folder is
 * placed under it. Results are read back from the events and windows the fake desktop holds, or
 * from log lines gathered through a sink passed in App's options. The final test drives
 * RunShutdownSteps directly with its own Logger and no App.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "app/api/EchoAPI.h"
#include "app/api/test_services.h"
#include "app/echo_api.h"
#include "app/shutdown.h"
#include "framework/fake_desktop.h"
#include "framework/method_id.h"

namespace quillo::app {
namespace {

using base::Json;
using framework::testing::FakeDesktop;

// Collects log lines for later counting. The sink captures this, so a LogLines must outlive
// whatever logs to it; the tests declare it before the App or Logger for that reason. The mutex is
// there because shutdown steps run on threads of their own.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  // Counts lines that contain the needle, not occurrences: a line holding it twice adds one.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A temporary config folder for the data folder, removed at the end.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/quillo-app-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(AppTest, EmitBeforeAttachIsDroppedAndPayloadShapesFollowTheValueCount) {
  App app(EchoServices());
  EXPECT_EQ(app.data_dir(), dir_ + "/quillo");
  FakeDesktop desktop({});
  app.Emit("update:done");  // before Attach: lost
  app.Attach(&desktop);
  app.Emit("term:x:disconnected");
  app.Emit("sftp:drop", Json{{"files", {"/a"}}});
  // Two or more values are packed into a list, while a single value is sent bare and no value
  // becomes null.
  app.Emit("two", std::string("a"), 2);
  app.Emit("rec", EchoChild{.name = "n", .size = 3});
  EXPECT_EQ(desktop.Events(), (std::vector<std::string>{
                                  R"(["term:x:disconnected",null])",
                                  R"(["sftp:drop",{"files":["/a"]}])",
                                  R"(["two",["a",2]])",
                                  R"(["rec",{"name":"n","size":3}])",
                              }));
}

TEST_F(AppTest, EventsFromSeveralThreadsKeepEmitOrder) {
  App app(EchoServices());
  framework::ApplicationOptions opts;
  // The bindings travel inside the options, so they must be filled before opts is moved into the
  // desktop.
  ASSERT_TRUE(app.Bind(opts.bindings));
  FakeDesktop desktop(std::move(opts));
  app.Attach(&desktop);
  // The arguments 8 and 500 multiply to the 4000 events expected below.
  auto r = desktop.bindings().Call(framework::MethodId("EchoAPI", "Emit"), R"(["ord", 8, 500])");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto events = desktop.Events();
  ASSERT_EQ(events.size(), 4000u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto e = base::JsonParse(events[i]);
    ASSERT_TRUE(e.has_value());
    // An event is the pair of name and payload, so index 1 is the payload. Its n must equal the
    // position in the recorded list; two events swapped on their way to the desktop would fail
    // here.
    ASSERT_EQ((*e)[1]["n"].get<int>(), static_cast<int>(i));
  }
}

TEST_F(AppTest, WindowTitleGoesToTheMainWindowOnly) {
  App app(EchoServices());
  app.SetWindowTitle("before attach");  // no desktop: nothing happens
  FakeDesktop desktop({});
  app.Attach(&desktop);
  app.SetWindowTitle("no main window yet");
  framework::WindowOptions opts;
  opts.name = opts.title = "pane";
  // The other window is created first, so a lookup that took the first window instead of the one
  // named "main" would fail.
  auto* other = desktop.CreateWindow(opts);
  opts.name = "main";
  opts.title = "quillo";
  auto* main = desktop.CreateWindow(opts);
  app.SetWindowTitle("user@host");
  EXPECT_EQ(main->Title(), "user@host");
  EXPECT_EQ(other->Title(), "pane");
}

TEST_F(AppTest, ServicesAreMadeInBindOrderAndOthersAfter) {
  std::vector<std::string> made;
  // Builds an entry whose make step records its name and returns a dummy int in place of a
  // service. The names are string literals, so keeping a string_view in the lambda is fine.
  auto entry = [&](std::string_view name) {
    ServiceEntry e;
    e.name = name;
    e.make = [&made, name](Frontend&) {
      made.emplace_back(name);
      return std::make_shared<int>(0);
    };
    e.bind = [](void*, framework::Bindings&) { return base::Ok(); };
    return e;
  };
  // The entries arrive shuffled. The four known names come out in App's fixed order, and "Extra",
  // which is given first, is made last.
  App app({entry("Extra"), entry("PluginsAPI"), entry("SettingsAPI"), entry("SessionsAPI"), entry("AiAPI")});
  EXPECT_EQ(made, (std::vector<std::string>{"SessionsAPI", "AiAPI", "SettingsAPI", "PluginsAPI", "Extra"}));
  auto bound = app.BoundServices();
  // Bind is not called here; the list is already filled once the constructor has run.
  EXPECT_EQ(std::vector<std::string>(bound.begin(), bound.end()), made);
}

TEST_F(AppTest, UnavailableDataFolderFallsBackToTheWorkingFolder) {
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);  // a file: the folder cannot be made
  LogLines log;
  App app({}, App::Options{.log_sink = log.Sink()});
  EXPECT_EQ(app.data_dir(), ".");
  EXPECT_EQ(log.Count("level=ERROR"), 1);
  EXPECT_EQ(log.Count("msg=\"app data dir unavailable; falling back to cwd\""), 1);
}

TEST_F(AppTest, StoresLiveInTheDataFolderAndShutdownClosesTheManagersInOrder) {
  LogLines log;
  App app({}, App::Options{.log_sink = log.Sink()});
  std::string data_dir = dir_ + "/quillo";
  EXPECT_EQ(app.data_dir(), data_dir);
  // Making the stores touches no file; the first save writes in the data folder.
  EXPECT_FALSE(std::ifstream(data_dir + "/settings.json").good());
  ASSERT_TRUE(app.settings_store().Save(app.settings_store().Load()));
  EXPECT_TRUE(std::ifstream(data_dir + "/settings.json").good());

  // A running shell gives the shutdown something to close, so the empty list afterwards means
  // something.
  auto shell = app.shells().Spawn(80, 24, app.EmitSink());
  ASSERT_TRUE(shell) << shell.error().message();
  app.Shutdown();
  EXPECT_TRUE(app.shells().List().empty());

  std::vector<std::string> steps;
  {
    std::lock_guard lock(log.mu);
    for (const auto& l : log.lines) {
      auto at = l.find("step=");
      // Skips the 5 characters of "step=" and keeps the rest of the line, quotes included, so the
      // step must be the last field logged.
      if (l.find("shutdown step done") != std::string::npos && at != std::string::npos) steps.push_back(l.substr(at + 5));
    }
  }
  // The whole list is compared, so a step that is added, dropped or moved fails the test.
  EXPECT_EQ(steps, (std::vector<std::string>{"\"release ai conversations\"", "\"stop all pollers\"", "\"close all tunnels\"",
                                            "\"close ssh exec sessions\"",
                                            "\"close local exec sessions\"", "\"close local shells\"",
                                            "\"disconnect ssh sessions\"", "\"close database connections\""}));
  EXPECT_EQ(log.Count("shutdown complete"), 1);
}

TEST_F(AppTest, APageGoneEndsItsSessionsAndTheAppRunsOn) {
  LogLines log;
  App app({}, App::Options{.log_sink = log.Sink()});
  auto shell = app.shells().Spawn(80, 24, app.EmitSink());
  ASSERT_TRUE(shell) << shell.error().message();
  app.EndPageSessions();
  EXPECT_TRUE(app.shells().List().empty());
  EXPECT_EQ(log.Count("page gone: its sessions ended"), 1);
  // The next page opens sessions as before.
  auto next = app.shells().Spawn(80, 24, app.EmitSink());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(app.shells().List().size(), 1u);
  app.Shutdown();
}

TEST(ShutdownStepsTest, RunInOrderAndAnOverrunningStepIsAbandoned) {
  LogLines log;
  base::Logger logger(base::LogLevel::kInfo, log.Sink());
  std::vector<std::string> ran;
  std::mutex mu;
  auto record = [&](std::string name) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(name));
  };
  // The stuck step's thread outlives RunShutdownSteps, so it holds the shared future by value and
  // refers to no local of this test.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto start = std::chrono::steady_clock::now();
  RunShutdownSteps(logger,
                   {
                       {"first", [&] { record("first"); }},
                       {"stuck", [released] { released.wait(); }},
                       {"throws", [] { throw std::runtime_error("x"); }},
                       {"last", [&] { record("last"); }},
                   },
                   // Long enough for a step's thread to start on a loaded machine.
                   std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  // Lets the abandoned thread finish, after the time has been taken.
  release->set_value();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
  // The stuck step uses up its 1 s limit. Waiting out the limit for all four steps would take 4 s
  // and fail.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(log.Count("shutdown step abandoned"), 1);
  EXPECT_EQ(log.Count("step=stuck"), 1);
  // "first", "throws" and "last" count as done: a step that throws ends its own work but not the
  // sequence.
  EXPECT_EQ(log.Count("shutdown step done"), 3);
}

}  // namespace
}  // namespace quillo::app
