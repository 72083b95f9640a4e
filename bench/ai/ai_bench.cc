// The AI service's own overhead: the time from a Chat call to the stream's first event with
// the scripted model endpoint answering at once, and the cost of building a conversation's
// harness (a first Chat of a new conversation) with every capability of its session: an SSH
// session of the test sshd when QUILLO_TEST_SSH_* are set (runner, terminal, SFTP, the
// container probe, home folder, scrollback, memory), else a local shell. Each is reported as
// the median and the 99th percentile of 200 runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/ai/ai_api.h"
#include "app/api/product_services.h"
#include "app/app.h"
#include "app/sessions/sessions_api.h"
#include "app/settings/settings_api.h"
#include "fixtures/llm_server.h"
#include "framework/fake_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillo::app::App;

// Notes when the first event of the watched stream arrives, and when its turn ends.
class TimingDesktop : public quillo::framework::testing::FakeDesktop {
 public:
  using FakeDesktop::FakeDesktop;
  void Watch(const std::string& stream) {
    std::lock_guard lock(mu_);
    prefix_ = "[\"ai:" + stream + ":";
    first_.reset();
    ended_ = false;
  }
  Clock::time_point WaitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }
  void WaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 protected:
  void PostEvent(std::string piece) override {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (prefix_.empty() || !piece.starts_with(prefix_)) return;
    if (!first_) first_ = now;
    std::string_view rest = std::string_view(piece).substr(prefix_.size());
    if (rest.starts_with("done\"") || rest.starts_with("error\"")) ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string prefix_;
  std::optional<Clock::time_point> first_;
  bool ended_ = false;
};

std::string TempDir(const char* what) {
  std::string tmpl = std::string("/tmp/quillo-bench-") + what + ".XXXXXX";
  const char* made = mkdtemp(tmpl.data());
  return made != nullptr ? made : "/tmp";
}

struct Rig {
  Rig() : server(std::chrono::minutes(30)) {
    std::string dir = TempDir("ai");
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("YUQ_HOME", (dir + "/yuq").c_str(), 1);
    server.SetHandler([](const quillo::testing::LlmRequest&) { return quillo::testing::TextStream("ok"); });
    App::Options opts;
    opts.log_sink = [](std::string_view) {};
    app = std::make_unique<App>(quillo::app::ProductServices(), opts);
    quillo::framework::ApplicationOptions fw;
    (void)app->Bind(fw.bindings);
    desktop = std::make_unique<TimingDesktop>(std::move(fw));
    quillo::framework::WindowOptions main;
    main.name = "main";
    desktop->CreateWindow(main);
    app->Attach(desktop.get());
    quillo::app::ProviderConfigView view;
    view.name = "scripted";
    view.base_url = server.BaseUrl();
    view.model = "m1";
    (void)app->Service<quillo::app::SettingsAPI>()->AddProvider(view, "k");
    session = OpenSession();
  }
  ~Rig() { app->Shutdown(); }

  std::string OpenSession() {
    auto* sessions = app->Service<quillo::app::SessionsAPI>();
    const char* host = std::getenv("QUILLO_TEST_SSH_HOST");
    if (host != nullptr) {
      quillo::app::DirectConnectSpec spec;
      spec.host = host;
      spec.port = std::atoi(std::getenv("QUILLO_TEST_SSH_PORT"));
      spec.user = std::getenv("QUILLO_TEST_SSH_USER");
      spec.auth_mode = "password";
      spec.password = std::getenv("QUILLO_TEST_SSH_PASSWORD");
      if (auto info = sessions->ConnectDirect(spec, 80, 24)) return info->id;
    }
    auto info = sessions->OpenLocal(80, 24);
    if (!info) return "";
    (void)sessions->LaunchLocal(info->id);
    return info->id;
  }

  // One turn; the time from the call to its return and to the stream's first event.
  std::pair<double, double> Turn(const std::string& conv, const std::string& stream) {
    quillo::app::ChatRequest req;
    req.conv_id = conv;
    req.session_id = session;
    req.stream_id = stream;
    req.input = "hello";
    desktop->Watch(stream);
    auto t0 = Clock::now();
    auto st = app->Service<quillo::app::AiAPI>()->Chat(req);
    auto returned = Clock::now();
    if (!st) return {-1, -1};
    auto first = desktop->WaitFirst();
    desktop->WaitEnd();
    auto us = [&](Clock::time_point t) { return std::chrono::duration<double, std::micro>(t - t0).count(); };
    return {us(returned), us(first)};
  }

  quillo::testing::LlmServer server;
  std::unique_ptr<App> app;
  std::unique_ptr<TimingDesktop> desktop;
  std::string session;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void Report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ChatToFirstEvent(benchmark::State& state) {
  Rig& rig = TheRig();
  (void)rig.Turn("bench-first", "warm");  // the conversation exists before the timed turns
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) us.push_back(rig.Turn("bench-first", "s" + std::to_string(n++)).second);
  Report(state, us);
}
BENCHMARK(BM_ChatToFirstEvent)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BuildConversationHarness(benchmark::State& state) {
  Rig& rig = TheRig();
  auto* ai = rig.app->Service<quillo::app::AiAPI>();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::string conv = "bench-build-" + std::to_string(n++);
    us.push_back(rig.Turn(conv, "b" + conv).first);
    state.PauseTiming();
    (void)ai->DropConversation(conv);
    state.ResumeTiming();
  }
  Report(state, us);
  state.SetLabel(std::getenv("QUILLO_TEST_SSH_HOST") != nullptr ? "ssh session" : "local shell");
}
BENCHMARK(BM_BuildConversationHarness)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
