#include "app/update/update_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "base/json.h"
#include "harness/tools/testutil.h"
#include "service_fixture.h"
#include "testing/http_server.h"

namespace quillo::app {
namespace {

namespace fs = std::filesystem;
using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using namespace std::chrono_literals;

// A service App (see ServiceTest) and an executable to update in place.
class UpdateApiTest : public testing::ServiceTest {
 protected:
  UpdateApiTest() {
    WriteText(exe_, "the old program");
    ::chmod(exe_.c_str(), 0755);
  }

  UpdateAPI::Config Config(const std::string& version, const std::string& base) const {
    UpdateAPI::Config c;
    c.version = version;
    c.base = base;
    c.exe = exe_;
    c.check_timeout = 2s;
    c.stall_timeout = 1s;
    c.restart_delay = 50ms;
    return c;
  }

  TempDir bin_;
  std::string exe_ = bin_ / "quillo";
};

// A release server: listings for the versions given, each with the plain executable, whose
// body the handler sends slowly (several chunks) until `release` is set.
struct ReleaseServer {
  std::vector<std::string> versions;
  std::string body;
  std::atomic<bool> hold{false};
  std::atomic<int> requests{0};
  HttpTestServer http{[this](const HttpTestRequest& req, HttpTestResponse& res) {
    ++requests;
    if (req.target == "/") return res.Send(200, "<a href=\"linux/\">linux/</a>");
    if (req.target == "/linux/") {
      std::string page;
      for (const auto& v : versions) page += "<a href=\"" + v + "/\">" + v + "/</a>\n";
      return res.Send(200, page);
    }
    if (req.target.ends_with("/quillo")) {
      res.Begin(200);
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        while (hold) std::this_thread::sleep_for(10ms);
        if (!res.Chunk(std::string_view(body).substr(at, 100000))) return;
      }
      return res.End();
    }
    if (req.target.ends_with("/")) return res.Send(200, "<a href=\"quillo\">quillo</a>");
    res.Send(404, "");
  }};
};

TEST_F(UpdateApiTest, ADevBuildNeverAsksTheServer) {
  ReleaseServer server;
  server.versions = {"9.9.9"};
  UpdateAPI api(app_->frontend(), Config("dev", server.http.Url("")));
  auto r = api.CheckUpdate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->current, "dev");
  EXPECT_EQ(r->latest, "");
  EXPECT_FALSE(r->has_update);
  EXPECT_EQ(server.requests, 0);
  EXPECT_EQ(*api.GetVersion(), "dev");
}

TEST_F(UpdateApiTest, TheSameVersionIsNoUpdate) {
  ReleaseServer server;
  server.versions = {"0.0.6", "0.0.7"};
  server.body = "unused";
  UpdateAPI api(app_->frontend(), Config("0.0.7", server.http.Url("")));
  auto r = api.CheckUpdate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latest, "0.0.7");
  EXPECT_FALSE(r->has_update);
  ASSERT_TRUE(api.ApplyUpdate());
  ASSERT_TRUE(WaitFor([&] { return !Payloads("update:error").empty(); }, 15s));
  EXPECT_EQ(Payloads("update:error")[0], (base::Json{{"message", "没有可用的新版本"}}));
  EXPECT_EQ(ReadText(exe_), "the old program");
}

TEST_F(UpdateApiTest, InstallsOnceAtATimeWithProgressThenRestarts) {
  ReleaseServer server;
  server.versions = {"0.0.7", "0.0.10"};
  server.body = ReadText(UPDATE_PROBE) + std::string(600000, '\0');
  server.hold = true;
  UpdateAPI api(app_->frontend(), Config("0.0.7", server.http.Url("")));
  auto check = api.CheckUpdate();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->latest, "0.0.10");
  EXPECT_TRUE(check->has_update);

  ASSERT_TRUE(api.ApplyUpdate());
  auto second = api.ApplyUpdate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "更新已在进行中");
  server.hold = false;
  ASSERT_TRUE(WaitFor([&] { return !Payloads("update:done").empty() || !Payloads("update:error").empty(); }, 15s));
  ASSERT_EQ(Payloads("update:error").size(), 0u) << Payloads("update:error")[0].dump();
  EXPECT_EQ(Payloads("update:done")[0], (base::Json{{"version", "0.0.10"}}));
  auto progress = Payloads("update:progress");
  ASSERT_FALSE(progress.empty());
  // No declared length: the total is -1, and the last report has every byte.
  EXPECT_EQ(progress.back(), (base::Json{{"done", static_cast<std::int64_t>(server.body.size())}, {"total", -1}}));
  EXPECT_LT(progress.size(), server.body.size() / 65536 + 2);
  EXPECT_EQ(ReadText(exe_), server.body);
  EXPECT_EQ(ReadText(exe_ + ".old"), "the old program");

  // Once the task has ended another install is accepted (and finds nothing newer to do
  // only because the version it runs as stays 0.0.7: it installs again).
  ASSERT_TRUE(WaitFor([&] { return api.ApplyUpdate().has_value(); }, 15s));
  ASSERT_TRUE(WaitFor([&] { return Payloads("update:done").size() == 2; }, 15s));

  // Restart starts the new executable, then quits.
  std::string marker = bin_ / "ran";
  ScopedEnv probe("UPDATE_PROBE_FILE", marker.c_str());
  ASSERT_TRUE(api.Restart());
  ASSERT_TRUE(WaitFor([&] { return desktop_->quits == 1; }, 15s));
  // The probe creates the file before it writes its line: wait for the whole line.
  ASSERT_TRUE(WaitFor([&] { return ReadText(marker).ends_with('\n'); }, 15s));
  EXPECT_THAT(ReadText(marker), ::testing::StartsWith("started "));
}

TEST_F(UpdateApiTest, ARestartThatCannotStartKeepsTheProgramRunning) {
  UpdateAPI::Config c = Config("0.0.7", "http://127.0.0.1:1");
  c.exe = bin_ / "missing";
  UpdateAPI api(app_->frontend(), c);
  auto st = api.Restart();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("no such file"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desktop_->quits, 0);

  App::Options opts;
  opts.log_sink = [](std::string_view) {};
  App unattached({}, opts);
  UpdateAPI early(unattached.frontend(), Config("0.0.7", ""));
  auto not_ready = early.Restart();
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message(), "application not ready");
}

// A second Restart while the first quit is pending must not start a second copy of the
// program: the replacement is a script that logs each start.
TEST_F(UpdateApiTest, ASecondRestartWhileOneIsPendingStartsNoSecondCopy) {
  std::string log = bin_ / "starts";
  WriteText(exe_, "#!/bin/sh\necho started >> \"$RESTART_LOG\"\n");
  ScopedEnv log_env("RESTART_LOG", log.c_str());
  UpdateAPI::Config c = Config("0.0.7", "http://127.0.0.1:1");
  c.restart_delay = 400ms;
  {
    UpdateAPI api(app_->frontend(), c);
    ASSERT_TRUE(api.Restart());
    ASSERT_TRUE(api.Restart());
    ASSERT_TRUE(WaitFor([&] { return desktop_->quits != 0; }, 15s));
    ASSERT_EQ(desktop_->quits, 1);
  }
  // Both starts would have been launched before the quit; give a second copy time to log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadText(log), "started\n");
}

TEST_F(UpdateApiTest, AStalledServerEndsTheCheckAndFreesTheService) {
  HttpTestServer stalled([](const HttpTestRequest&, HttpTestResponse& res) {
    res.Begin(200);
    res.WaitClientGone(20s);
  });
  UpdateAPI api(app_->frontend(), Config("0.0.7", stalled.Url("")));
  auto started = std::chrono::steady_clock::now();
  auto r = api.CheckUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

  ASSERT_TRUE(api.ApplyUpdate());
  ASSERT_TRUE(WaitFor([&] { return !Payloads("update:error").empty(); }, 10s));
  EXPECT_EQ(Payloads("update:error")[0]["message"], "context deadline exceeded");
  EXPECT_TRUE(WaitFor([&] { return api.ApplyUpdate().has_value(); }, 15s));
}

}  // namespace
}  // namespace quillo::app
