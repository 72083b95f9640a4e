#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/api/product_services.h"
#include "app/app.h"
#include "app/update_api.h"
#include "framework/fake_desktop.h"
#include "harness/tools/testutil.h"

namespace quillo::app {
namespace {

using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;
using namespace std::chrono_literals;

class QuitCountingDesktop : public framework::testing::FakeDesktop {
 public:
  using FakeDesktop::FakeDesktop;
  void Quit() override { ++quits; }
  std::atomic<int> quits{0};
};

// A second Restart while the first quit is pending must not start a second copy of the
// program: the replacement is a script that logs each start.
TEST(UpdateRestartTest, ASecondRestartWhileOneIsPendingStartsNoSecondCopy) {
  TempDir home, bin;
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").c_str());
  ScopedEnv data_env("XDG_DATA_HOME", (home / "data").c_str());
  std::string exe = bin / "quillo";
  std::string log = bin / "starts";
  WriteText(exe, "#!/bin/sh\necho started >> \"$RESTART_LOG\"\n");
  ::chmod(exe.c_str(), 0755);
  ScopedEnv log_env("RESTART_LOG", log.c_str());

  App::Options opts;
  opts.log_sink = [](std::string_view) {};
  App app(ProductServices(), opts);
  QuitCountingDesktop desktop(framework::ApplicationOptions{});
  app.Attach(&desktop);
  UpdateAPI::Config c;
  c.version = "0.0.7";
  c.base = "http://127.0.0.1:1";
  c.exe = exe;
  c.restart_delay = 400ms;
  {
    UpdateAPI api(app, c);
    ASSERT_TRUE(api.Restart());
    ASSERT_TRUE(api.Restart());
    auto until = std::chrono::steady_clock::now() + 15s;
    while (desktop.quits == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(desktop.quits, 1);
  }
  // Both starts would have been launched before the quit; give a second copy time to log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadText(log), "started\n");
}

}  // namespace
}  // namespace quillo::app
