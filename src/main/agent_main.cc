// quillo-agent: the agent library's console program. Without a task it runs the line loop
// (slash commands, "!" shell commands, messages to the model); with one it runs that task
// once and exits. Ctrl+C stops the running turn (and refuses an open prompt). Leaving by
// "/exit", end of input, SIGHUP or SIGTERM stops the agent's work and its shell jobs and
// removes its temporary folder before the program ends.
//
// Usage: quillo-agent [-w DIR] [--policy POLICY] [--auto-approve] [--review] [--no-plugins] [TASK…]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "harness/app/app.h"
#include "harness/app/plugin_tools.h"
#include "harness/llm/message.h"
#include "harness/term/console.h"
#include "harness/term/keyboard.h"
#include "harness/term/task_host.h"

namespace {

namespace qb = quillo::base;

struct Args {
  harness::app::Options opts;
  bool review = false;
  std::string task;
};

constexpr const char* kUsage =
    "usage: quillo-agent [-w DIR] [--policy POLICY] [--auto-approve] [--review] [--no-plugins] [TASK...]\n";

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "-w" || arg == "--workspace") {
      if (!value(a.opts.workspace)) return false;
    } else if (arg == "--policy") {
      if (!value(a.opts.policy)) return false;
    } else if (arg == "--auto-approve") {
      a.opts.auto_approve = true;
    } else if (arg == "--review") {
      a.review = true;
    } else if (arg == "--no-plugins") {
      a.opts.no_plugins = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--") {
      for (++i; i < argc; ++i) a.task += (a.task.empty() ? "" : " ") + std::string(argv[i]);
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      a.task += (a.task.empty() ? "" : " ") + arg;
    }
  }
  return true;
}

// The plug-in manager, once the harness asked for it (it is never asked with --no-plugins).
std::atomic<harness::plugin::Manager*> g_plugins{nullptr};

std::shared_ptr<harness::app::PluginTools> LoadPlugins(const harness::config::Settings& settings) {
  auto tools = harness::app::SharedManagerPlugins(settings);
  g_plugins.store(&harness::plugin::Shared(&settings));
  return tools;
}

// Ends the program after Close, which stops background work and jobs; the wait is bounded
// all the same, so nothing can hold the exit. The loop and the signal thread may both get
// here (the terminal closed): the first one ends the program.
[[noreturn]] void Finish(harness::app::App& app, int code) {
  static std::atomic_flag finishing;
  if (finishing.test_and_set()) {
    for (;;) ::pause();
  }
  // Close waits for background sub-agents: they are stopped first (and a prompt of theirs
  // refused), so leaving does not wait for their turns.
  harness::term::Keyboard::Stdin().Close();
  app.harness().Manager().StopBackground();
  auto closed = std::async(std::launch::async, [&app] {
    app.Close();
    if (harness::plugin::Manager* m = g_plugins.load()) m->Close();  // ends the plug-ins' processes
  });
  (void)closed.wait_for(std::chrono::seconds(5));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // SIGINT, SIGHUP and SIGTERM are taken by one thread; every other thread (and every
  // child, whose mask is reset at spawn) leaves them alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&sigs, sig);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Taken before the line editor changes the terminal's mode.
  (void)harness::term::Keyboard::Stdin();

  bool repl = a.task.empty();
  if (repl) {
    // In the loop the person at the terminal answers approvals, escalations and questions.
    auto settings = harness::config::LoadFileForUpdate();
    bool auto_approve = a.opts.auto_approve.value_or(settings ? settings->auto_approve : false);
    a.opts.host = std::make_shared<harness::term::TaskHost>(auto_approve);
  }
  a.opts.plugins = LoadPlugins;
  auto app = harness::app::App::New(a.opts);
  if (!app) {
    std::fprintf(stderr, "错误: %s\n", app.error().message().c_str());
    return 1;
  }
  if (const auto* plugins = (*app)->harness().Plugins()) {
    for (const std::string& w : plugins->Warnings()) std::fprintf(stderr, "警告: %s\n", w.c_str());
  }
  if (a.review) (*app)->Root().SetApproveMode(true);
  harness::term::Console console(**app);
  std::thread([&console, &app, sigs] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      (void)harness::term::Keyboard::Stdin().Interrupt();
      console.InterruptTurn();
      if (sig != SIGINT) Finish(**app, 128 + sig);
    }
  }).detach();

  qb::Context ctx = qb::Context::Background();
  if (repl) {
    harness::term::LineInput input(harness::llm::IsTTY(stdin) && harness::llm::IsTTY(stdout));
    console.PlainREPL(ctx, input);
    Finish(**app, 0);
  }
  if (auto st = console.RunTask(ctx, a.task); !st) {
    std::fprintf(stderr, "错误: %s\n", st.error().message().c_str());
    Finish(**app, 1);
  }
  Finish(**app, 0);
}
