// The console program itself, over pipes and over a real pseudo-terminal, against the
// scripted model endpoint.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/pty.h"
#include "fixtures/llm_server.h"
#include "harness/tools/testutil.h"
#include "testing/mcp_peers.h"

namespace harness::term {
namespace {

namespace qb = quillo::base;
using quillo::testing::HangReply;
using quillo::testing::LlmRequest;
using quillo::testing::LlmServer;
using quillo::testing::TextStream;
using quillo::testing::ToolCallStream;
using tools::testing::TempDir;

struct World {
  std::vector<std::string> Env() const {
    return {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + home.path(),
            "YUQ_HOME=" + (yuq_home.empty() ? home.path() : yuq_home),
            "OPENAI_BASE_URL=" + server.BaseUrl(),
            "OPENAI_API_KEY=test-key",
            "TMPDIR=" + tmp.path(),
            "TERM=vt100",
            "LANG=C.UTF-8"};
  }
  std::vector<std::string> Argv(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {QUILLO_AGENT_BIN, "-w", ws.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::vector<std::string> SessionFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ws / ".yuq/sessions", ec)) out.push_back(e.path());
    return out;
  }

  LlmServer server;
  TempDir home, ws, tmp;
  std::string yuq_home;  // empty: the home folder itself
};

struct Ran {
  std::string out, err;
  int code = -1;
};

Ran RunPiped(const World& w, std::vector<std::string> args, std::string input) {
  auto r = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::seconds(30)),
                          qb::SpawnOptions{.argv = w.Argv(std::move(args)), .env = w.Env(), .dir = "", .merge_stderr = false, .stdin_pipe = true},
                          qb::RunOptions{.input = std::move(input)});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return Ran{r->out, r->err, r->exit.code};
}

// The program on a pseudo-terminal, its output collected as it comes.
class Terminal {
 public:
  Terminal(const World& w, std::vector<std::string> args) {
    auto pty = qb::Pty::Start(qb::PtyOptions{.argv = w.Argv(std::move(args)), .arg0 = "", .env = w.Env(), .dir = w.ws.path()});
    if (!pty) {
      ADD_FAILURE() << pty.error().message();
      std::abort();
    }
    pty_ = std::move(*pty);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = pty_->Read(buf, sizeof buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, *n);
      }
    });
  }
  ~Terminal() {
    (void)pty_->Signal(SIGKILL);
    (void)pty_->Wait();
    reader_.join();
  }

  // Waits (bounded) until the output after `from` holds `text`; gives where it ends.
  std::size_t WaitFor(std::string_view text, std::size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (auto at = out_.find(text, from); at != std::string::npos) return at + text.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << text << " in:\n" << Output();
    return std::string::npos;
  }
  void Type(std::string_view keys) { ASSERT_TRUE(pty_->Write(keys)); }
  void Signal(int sig) { ASSERT_TRUE(pty_->Signal(sig)); }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int Exit() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (auto e = pty_->TryWait(); e) return e->code;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -100;
  }

 private:
  std::unique_ptr<qb::Pty> pty_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

TEST(ConsoleProgram, LineLoopOverAPipe) {
  World w;
  w.server.PushFor("", TextStream("hi back"));
  Ran r = RunPiped(w, {}, "/help\n/plan\n!echo  from-shell\n!\n  hello  \n/model\n/resume 0\n/goal\n/nonsense");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("yuq-harness dev - 输入消息开始对话，/help 查看命令\n\n> /help   显示本帮助\n")) << r.out;
  EXPECT_NE(r.out.find("计划模式: true\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n> from-shell\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n> hi back\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("（尚未配置任何提供商）\n添加: zv model\n"), std::string::npos);
  EXPECT_NE(r.out.find("（当前无 goal）\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n> \n再见！\n")) << r.out;
  EXPECT_NE(r.err.find("用法: !<命令>\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("用法: /resume N\n"), std::string::npos) << r.err;
  // Unknown slash words go to the model, which has nothing more to say here.
  EXPECT_NE(r.err.find("错误: "), std::string::npos);
  auto reqs = w.server.ChatRequests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].LastMessage(), "hello");
  EXPECT_EQ(w.SessionFiles().size(), 1u);
}

TEST(ConsoleProgram, OneShotTaskOverAPipe) {
  World w;
  w.server.PushFor("", ToolCallStream({{"bash", R"({"command":"echo made > note.txt"})"}}));
  w.server.PushFor("", TextStream("task done"));
  Ran r = RunPiped(w, {"write", "a", "note"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("[tool] bash {\"command\":\"echo made > note.txt\"}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("task done\n"), std::string::npos) << r.out;
  EXPECT_EQ(tools::testing::ReadText(w.ws / "note.txt"), "made\n");
  EXPECT_EQ(w.server.ChatRequests().at(0).LastMessage(), "write a note");
  EXPECT_EQ(w.SessionFiles().size(), 1u);
}

TEST(ConsoleProgram, EscalationAnsweredAtThePrompt) {
  World w;
  w.server.PushFor("", ToolCallStream({{"bash", R"({"command":"echo Operation not permitted; exit 1"})"}}));
  w.server.PushFor("", TextStream("approved run"));
  Terminal t(w, {"--policy", "write-workspace", "try", "it"});
  std::size_t at = t.WaitFor("⚠ 沙箱升级请求 [bash → danger-full-access]\r\n资源: echo Operation not permitted; exit 1");
  t.WaitFor("批准? [y]仅此一次  [N]拒绝: ", at);
  t.Type("y\n");
  t.WaitFor("approved run", at);
  EXPECT_EQ(t.Exit(), 0) << t.Output();
  auto reqs = w.server.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string result = reqs[1].json["messages"].back()["content"].get<std::string>();
  EXPECT_EQ(result, "Operation not permitted\n\n[exit code: 1]");
}

TEST(ConsoleProgram, CtrlCStopsTheTurnAndTheLoopGoesOn) {
  World w;
  w.server.PushFor("", HangReply());
  w.server.PushFor("", TextStream("second answer"));
  Terminal t(w, {});
  std::size_t at = t.WaitFor("/help 查看命令");
  at = t.WaitFor("> ", at);
  t.Type("/plan\r");
  at = t.WaitFor("计划模式: true", at);
  at = t.WaitFor("> ", at);
  t.Type("wait for it\r");
  ASSERT_TRUE(w.server.WaitForRequests(1, std::chrono::seconds(20)));
  t.Type("\x03");
  at = t.WaitFor("(已中断)", at);
  at = t.WaitFor("> ", at);
  t.Type("again\r");
  at = t.WaitFor("second answer", at);
  at = t.WaitFor("> ", at);
  t.Type("/exit\r");
  t.WaitFor("再见！", at);
  EXPECT_EQ(t.Exit(), 0) << t.Output();
  // The interrupted message left the conversation; the next turn does not carry it.
  auto reqs = w.server.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].json["messages"].dump().find("wait for it"), std::string::npos);
}

// Opens when the test says so: a model reply held back until then.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <typename Pred>
bool WaitUntil(Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<LlmRequest> RequestsOf(const World& w, std::string_view label) {
  std::vector<LlmRequest> out;
  for (auto& r : w.server.ChatRequests())
    if (r.AgentLabel() == label) out.push_back(r);
  return out;
}

// In review mode a background sub-agent asks while the line editor holds a half-typed line:
// the prompt takes the terminal, the typed "y" is not its answer, its answer is no chat line,
// and the editor comes back with its line.
TEST(ConsoleProgram, ReviewPromptFromABackgroundChildWhileTheEditorWaits) {
  World w;
  w.server.PushFor("", ToolCallStream({{"subagent", R"({"description":"look","prompt":"run it"})"}}));
  w.server.PushFor("", TextStream("started it"));
  w.server.PushFor("", TextStream("got it"));
  Gate gate;
  w.server.PushFor("look", [&gate](const LlmRequest&) {
    gate.Wait();
    return ToolCallStream({{"bash", R"({"command":"echo ran > child.txt"})"}});
  });
  w.server.PushFor("look", TextStream("child done"));
  Terminal t(w, {"--review"});
  std::size_t at = t.WaitFor("> ", t.WaitFor("/help 查看命令"));
  t.Type("start\r");
  // The root's own call is asked for while its turn runs, with no editor waiting.
  at = t.WaitFor("批准? [y/N]（其他输入作为反馈拒绝并回给模型）> ", t.WaitFor("⚠ 工具调用审批 [subagent]", at));
  t.Type("y\r");
  at = t.WaitFor("> ", t.WaitFor("started it", at));
  t.Type("y");
  at = t.WaitFor("y", at);
  gate.Open();
  at = t.WaitFor("\r\n参数: {\"command\":\"echo ran > child.txt\"}\r\n批准? [y/N]", t.WaitFor("⚠ 工具调用审批 [bash]", at));
  // Shown on a line of its own, below the editor's line.
  EXPECT_NE(t.Output().find("> y\r\n\r\n⚠ 工具调用审批 [bash]"), std::string::npos) << t.Output();
  at = t.WaitFor("> ", at);
  t.Type("not now\r");
  // The editor redraws its line; the rest of it is typed after the prompt.
  at = t.WaitFor("> y", at);
  ASSERT_TRUE(WaitUntil([&] { return RequestsOf(w, "look").size() == 2; }));
  t.Type("es\r");
  at = t.WaitFor("got it", at);
  t.Type("/exit\r");
  t.WaitFor("再见！", at);
  EXPECT_EQ(t.Exit(), 0) << t.Output();

  auto child = RequestsOf(w, "look");
  ASSERT_EQ(child.size(), 2u);
  EXPECT_NE(child[1].json["messages"].back()["content"].get<std::string>().find("not now"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(w.ws / "child.txt"));
  auto root = RequestsOf(w, "");
  ASSERT_EQ(root.size(), 3u);
  bool typed = false;
  for (const auto& m : root[2].json["messages"]) typed = typed || (m["role"] == "user" && m["content"] == "yes");
  EXPECT_TRUE(typed) << root[2].json["messages"].dump();
  EXPECT_EQ(root[2].json["messages"].dump().find("not now"), std::string::npos);
}

// Ctrl+C ends a turn whose foreground sub-agent (or rounds worker) hangs in its model stream.
TEST(ConsoleProgram, CtrlCEndsAHungForegroundChild) {
  struct Case {
    std::string tool, args, label;
  };
  for (const Case& c : std::vector<Case>{
           {"subagent", R"({"description":"kid","prompt":"wait","run_in_background":false})", "kid"},
           {"ralph", R"({"objective":"wait"})", "ralph-r1"}}) {
    SCOPED_TRACE(c.tool);
    World w;
    w.server.PushFor("", ToolCallStream({{c.tool, c.args}}));
    w.server.PushFor(c.label, HangReply());
    w.server.PushFor("", TextStream("next answer"));
    Terminal t(w, {});
    std::size_t at = t.WaitFor("> ", t.WaitFor("/help 查看命令"));
    t.Type("go\r");
    ASSERT_TRUE(WaitUntil([&] { return RequestsOf(w, c.label).size() == 1; }));
    auto pressed = std::chrono::steady_clock::now();
    t.Type("\x03");
    at = t.WaitFor("(已中断)", at);
    auto took = std::chrono::steady_clock::now() - pressed;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(WaitUntil([&] { return w.server.OpenConnections() == 0; }));
    at = t.WaitFor("> ", at);
    t.Type("again\r");
    at = t.WaitFor("next answer", at);
    t.Type("/exit\r");
    t.WaitFor("再见！", at);
    EXPECT_EQ(t.Exit(), 0) << t.Output();
  }
}

// Leaving the console by any road ends the shell's background jobs, process group and all,
// and removes the run's artifacts folder, at once, though a background sub-agent hangs.
TEST(ConsoleProgram, LeavingStopsJobsAndRemovesTheArtifactsFolder) {
  struct Case {
    std::string name;
    int sig;  // 0: "/exit" typed
    int code;
  };
  for (const Case& c : std::vector<Case>{{"/exit", 0, 0}, {"SIGHUP", SIGHUP, 128 + SIGHUP}, {"SIGTERM", SIGTERM, 128 + SIGTERM}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.server.PushFor("", ToolCallStream({{"bash", R"({"command":"sleep 300 & echo $! > sleep.pid; wait","run_in_background":true})"},
                                         {"subagent", R"({"description":"hang","prompt":"wait"})"}}));
    w.server.PushFor("", TextStream("started"));
    w.server.PushFor("hang", HangReply());
    Terminal t(w, {});
    std::size_t at = t.WaitFor("> ", t.WaitFor("/help 查看命令"));
    t.Type("go\r");
    at = t.WaitFor("> ", t.WaitFor("started", at));
    ASSERT_TRUE(WaitUntil([&] { return tools::testing::ReadText(w.ws / "sleep.pid").ends_with("\n"); }));
    pid_t sleeper = std::stoi(tools::testing::ReadText(w.ws / "sleep.pid"));
    ASSERT_EQ(::kill(sleeper, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return RequestsOf(w, "hang").size() == 1; }));
    const std::string artifacts = w.home / "artifacts";  // in the library's home: one folder a run
    ASSERT_FALSE(std::filesystem::is_empty(artifacts));

    auto left = std::chrono::steady_clock::now();
    if (c.sig == 0) {
      t.Type("/exit\r");
    } else {
      t.Signal(c.sig);
    }
    EXPECT_EQ(t.Exit(), c.code) << t.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3));
    EXPECT_TRUE(WaitUntil([&] { return ::kill(sleeper, 0) != 0 && errno == ESRCH; })) << "sleep " << sleeper;
    EXPECT_TRUE(std::filesystem::is_empty(artifacts));
  }
}

TEST(ConsoleProgram, HistorySurvivesARestartOnAFreshInstall) {
  World w;
  w.yuq_home = w.home / "fresh/.yuq";  // nothing has made it yet
  {
    Terminal t(w, {});
    std::size_t at = t.WaitFor("> ", t.WaitFor("/help 查看命令"));
    t.Type("/plan\r");
    at = t.WaitFor("> ", t.WaitFor("计划模式: true", at));
    t.Type("/exit\r");
    t.WaitFor("再见！", at);
    EXPECT_EQ(t.Exit(), 0) << t.Output();
  }
  EXPECT_EQ(tools::testing::ModeOf(w.yuq_home), 0700u);
  EXPECT_EQ(tools::testing::ModeOf(w.yuq_home + "/console_history"), 0600u);
  // A new console recalls the lines with the up arrow: "/exit" first, then "/plan".
  Terminal t(w, {});
  std::size_t at = t.WaitFor("> ", t.WaitFor("/help 查看命令"));
  t.Type("\x1b[A\x1b[A\r");
  t.WaitFor("计划模式: true", at);
}

TEST(ConsoleProgram, PluginsLoadUnlessSwitchedOff) {
  QUILLO_REQUIRE_MCP(peers);
  World w;
  qb::Json everything = {{"name", "every"}, {"command", peers.Everything()}};
  qb::Json settings = {{"plugins", qb::Json::array({everything, qb::Json{{"name", "empty"}}})}};
  tools::testing::WriteText(w.home / "settings.json", settings.dump());
  const std::string warning = "警告: 插件 \"empty\": command 与 url 均未配置，跳过\n";

  w.server.PushFor("", ToolCallStream({{"echo", R"({"message":"from the console"})"}}));
  w.server.PushFor("", TextStream("echoed"));
  Ran r = RunPiped(w, {"say", "it"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("echoed\n"), std::string::npos) << r.out;
  auto reqs = w.server.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].json["messages"].back()["content"].get<std::string>(), "Echo: from the console");

  // Switched off: no plug-in is started, so no warning and no plug-in tool for the model.
  w.server.PushFor("", TextStream("plain"));
  Ran off = RunPiped(w, {"--no-plugins", "again"}, "");
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.err.find("警告:"), std::string::npos) << off.err;
  reqs = w.server.ChatRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].json["tools"].dump().find("\"echo\""), std::string::npos);
  EXPECT_NE(reqs[0].json["tools"].dump().find("\"echo\""), std::string::npos);
}

}  // namespace
}  // namespace harness::term
