#include "harness/tools/bash.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "harness/tools/sandbox.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/testutil.h"
#include "testing/wait.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using std::chrono::steady_clock;
using testing::Call;
using testing::ReadText;
using testing::ScopedEnv;
using testing::ScriptedHost;
using testing::TempDir;

std::string Args(const std::string& command, const std::string& more = "") {
  qb::Json j = qb::Json::object();
  j["command"] = command;
  j["description"] = "test command";
  std::string s = qb::JsonCompact(j);
  if (!more.empty()) s = s.substr(0, s.size() - 1) + "," + more + "}";
  return s;
}

// A folder outside every place the sandbox lets a command write: the build folder, unless it
// lies under a temporary folder (a clone in /tmp), then the user's own home.
class OutsideDir {
 public:
  OutsideDir() {
    fs::path base = fs::current_path();
    if (UnderTemporaryFolder(base)) {
      const passwd* pw = ::getpwuid(::getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) std::abort();
      base = pw->pw_dir;
    }
    std::string templ = (base / "bash-outside-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = fs::canonical(templ).string();
  }
  ~OutsideDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  static bool UnderTemporaryFolder(const fs::path& p) {
    std::vector<std::string> temps = {"/tmp", "/var/tmp", "/dev/shm"};
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') temps.emplace_back(t);
    const std::string s = fs::weakly_canonical(p).string() + "/";
    for (const std::string& t : temps) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(t, ec);
      if (!ec && s.starts_with(real.string() + "/")) return true;
    }
    return false;
  }
  std::string path_;
};

std::string UnconfinedNote() {
  return "[sandbox: this system's kernel offers no sandbox, so bash is not confined to the workspace; only the file "
         "tools keep to it]";
}

bool Confined() {
  bool on = LandlockAbi() > 0;
  std::cout << "[sandbox] Landlock " << (on ? "ABI " + std::to_string(LandlockAbi()) : "missing: bash unconfined")
            << "\n";
  return on;
}

// Whether a process runs (a zombie counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

class BashTest : public ::testing::Test {
 protected:
  void Make(bool write_limit, bool read_limit = false) {
    policy = std::make_shared<FsPolicy>(ws.path(), write_limit, read_limit, nullptr);
    BashDeps deps{.workspace = ws.path(),
                  .fs = policy,
                  .jobs = jobs,
                  .artifacts = std::make_shared<Artifacts>(art.path()),
                  .host = [this] { return std::static_pointer_cast<Host>(host); },
                  .env = [] { return std::vector<std::string>{"YUQ_WORKSPACE=/ws", "YUQ_MODEL=test-model"}; }};
    RegisterBash(reg, std::move(deps));
  }
  TempDir ws, art;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<FsPolicy> policy;
  std::shared_ptr<JobManager> jobs = std::make_shared<JobManager>();
  Registry reg;
};

TEST_F(BashTest, ReportsOutputAndExitCodes) {
  Make(false);
  fs::create_directories(ws / "sub");
  struct Case {
    std::string args;
    std::string want;
  };
  std::vector<Case> cases = {
      {Args("true"), "(no output) [exit code: 0]"},
      {Args("echo '  '"), "(no output) [exit code: 0]"},
      {Args("printf x; exit 3"), "x\n[exit code: 3]"},
      {Args("echo out; echo err >&2"), "out\nerr\n\n[exit code: 0]"},
      {Args("pwd", R"("workdir":"sub")"), ws / "sub" + "\n\n[exit code: 0]"},
      {Args("pwd", R"("workdir":"/tmp")"), "/tmp\n\n[exit code: 0]"},
      {Args("kill -9 $$"), "\n[exit code: -1]"},
      {Args("   "), "error: command is required"},
      {Args("true", R"("sandbox_permissions":"danger-full-access")"),
       "error: sandbox_permissions requires a one-sentence justification"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "bash", c.args).text, c.want) << c.args;
  EXPECT_TRUE(Call(reg, "bash", Args("true", R"("workdir":"missing")")).text.starts_with("[exit code: -1] "));
}

TEST_F(BashTest, EnvironmentIsManagedAndCarriesNoModelKey) {
  ScopedEnv model("YUQ_MODEL", "inherited");
  ScopedEnv key("OPENAI_API_KEY", "sk-secret");
  ScopedEnv other("HTOOLS_MARK", "kept");
  Make(false);
  EXPECT_EQ(Call(reg, "bash", Args("echo \"$YUQ_MODEL|${OPENAI_API_KEY-unset}|$HTOOLS_MARK|$YUQ_WORKSPACE\"")).text,
            "test-model|unset|kept|/ws\n\n[exit code: 0]");
}

TEST_F(BashTest, LongOutputKeepsTheTailAndSavesTheRest) {
  Make(false);
  // Exactly 65,536 bytes: whole.
  std::string exact = Call(reg, "bash", Args("head -c 65536 /dev/zero | tr '\\0' a")).text;
  EXPECT_EQ(exact, std::string(65536, 'a') + "\n[exit code: 0]");
  // One more byte: tail behind the saved-file line.
  std::string over = Call(reg, "bash", Args("printf b; head -c 65536 /dev/zero | tr '\\0' a")).text;
  std::string saved = art / "bash-1.txt";
  EXPECT_EQ(over, "full output saved to " + saved + "\n…(truncated to tail)\n" + std::string(65536, 'a') +
                      "\n[exit code: 0]");
  EXPECT_EQ(ReadText(saved), "b" + std::string(65536, 'a'));
  // Many megabytes stream to the file.
  std::string big = Call(reg, "bash", Args("seq 1 2000000")).text;
  EXPECT_TRUE(big.starts_with("full output saved to " + (art / "bash-2.txt") + "\n…(truncated to tail)\n"));
  EXPECT_TRUE(big.ends_with("1999999\n2000000\n\n[exit code: 0]"));
  EXPECT_EQ(fs::file_size(art / "bash-2.txt"), 14888896u);  // the bytes `seq 1 2000000` writes
}

TEST_F(BashTest, TimeOutsInterruptThenKill) {
  Make(false);
  auto t0 = steady_clock::now();
  EXPECT_EQ(Call(reg, "bash", Args("echo started; sleep 30", R"("timeoutMs":300)")).text,
            "error: command timed out after 300ms (kill after SIGINT grace)");
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(3));

  // A command that ignores SIGINT is killed after the 5 s grace. The time-out leaves bash
  // time to set its trap on a loaded machine; an interrupt before it would end bash at once.
  t0 = steady_clock::now();
  EXPECT_EQ(Call(reg, "bash", Args("trap '' INT; sleep 30", R"("timeoutMs":1500)")).text,
            "error: command timed out after 1.5s (kill after SIGINT grace)");
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::seconds(10));

  // The call's own cancellation wins over the time-out text.
  qb::Context ctx = qb::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  EXPECT_EQ(Call(reg, "bash", Args("sleep 30"), ctx).text, "error: context canceled");
  canceller.join();
}

TEST_F(BashTest, OutputOfChildrenLeftBehind) {
  Make(false);
  // A background child printing after bash has exited is still heard, for up to 5 s.
  EXPECT_EQ(Call(reg, "bash", Args("(sleep 1.5; echo late) & echo early")).text, "early\nlate\n\n[exit code: 0]");
  // One that keeps its output open longer does not hold the call past that wait.
  auto t0 = steady_clock::now();
  EXPECT_EQ(Call(reg, "bash", Args("sleep 20 & echo done")).text, "done\n\n[exit code: 0]");
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(BashTest, TimedOutRunLeavesNoArtifactsFile) {
  Make(false);
  // Enough output to start an artifacts file, then the time limit: the answer is the
  // time-out error alone, so no file of the partial output may stay behind.
  EXPECT_EQ(Call(reg, "bash", Args("seq 1 200000; sleep 30", R"("timeoutMs":1500)")).text,
            "error: command timed out after 1.5s (kill after SIGINT grace)");
  EXPECT_TRUE(fs::is_empty(art.path()));
}

TEST_F(BashTest, SandboxDenialAsksTheHost) {
  const std::string denied_cmd = "echo 'touch: cannot touch x: Operation not permitted'; exit 1";
  // With the policy off nothing is asked.
  {
    Make(false);
    EXPECT_EQ(Call(reg, "bash", Args(denied_cmd)).text, "touch: cannot touch x: Operation not permitted\n\n[exit code: 1]");
    EXPECT_TRUE(host->escalations().empty());
  }
  Make(true);  // registering again replaces the handler
  // The host refuses: the denial marker and the tail, no exit line.
  Result refused = Call(reg, "bash", Args(denied_cmd));
  EXPECT_EQ(refused.text,
            "touch: cannot touch x: Operation not permitted\n\n[sandbox: file access denied under write-workspace "
            "mode]\n\nthe command was blocked by the file sandbox and the user declined to grant it wider access — "
            "this is final for this command: stop and explain; do not try other ways around it (other commands may "
            "still be attempted)");
  ASSERT_EQ(host->escalations().size(), 1u);
  EXPECT_EQ(host->escalations()[0].tool, "bash");
  EXPECT_EQ(host->escalations()[0].subject, denied_cmd);
  EXPECT_EQ(host->escalations()[0].permission, "danger-full-access");
  EXPECT_EQ(host->escalations()[0].reason, "test command");
  // The slot was emptied with the answer: an explicit retry is refused.
  EXPECT_TRUE(Call(reg, "bash", Args(denied_cmd, R"("sandbox_permissions":"danger-full-access","justification":"j")"))
                  .text.starts_with("error: sandbox_permissions is only valid as a one-shot retry of a command the "
                                    "sandbox just denied"));
  // The host approves: the command runs again and its own result is the answer.
  host->escalation = {true, ""};
  const std::string flaky = "if [ -e again ]; then echo second; else touch again; echo 'Operation not permitted'; exit 1; fi";
  EXPECT_EQ(Call(reg, "bash", Args(flaky)).text, "second\n\n[exit code: 0]");
  // A success is never taken for a denial.
  EXPECT_EQ(Call(reg, "bash", Args("echo 'Operation not permitted'")).text,
            "Operation not permitted\n\n[exit code: 0]");
  EXPECT_EQ(host->escalations().size(), 2u);
}

TEST_F(BashTest, BackgroundRunsBecomeJobs) {
  Make(false);
  Result started = Call(reg, "bash", Args("echo one; sleep 0.2; echo two; exit 2", R"("run_in_background":true)"));
  EXPECT_EQ(started.text, "background job started: job_1 (read with job_output, stop with job_kill)");
  qb::Result<std::string> out = jobs->Output(qb::Context::Background(), "job_1", true, std::chrono::seconds(10));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "one\ntwo\n\n[exit code: 2]\n\n[error: exit status 2]\n[status: done]");
  EXPECT_EQ(jobs->List(), "job_1  stream  done     test command");
}

TEST_F(BashTest, WriteWorkspaceConfinesTheWholeProcessTree) {
  const bool confined = Confined();
  OutsideDir out;
  Make(true);
  // A write outside, by bash itself and by a grandchild that outlives nothing.
  Result refused = Call(reg, "bash", Args("echo pwned > " + out / "f"));
  Call(reg, "bash", Args("sh -c 'echo pwned > " + out / "g" + "' & wait; exit 0"));
  if (confined) {
    EXPECT_NE(refused.text.find("Permission denied"), std::string::npos) << refused.text;
    EXPECT_NE(refused.text.find(kSandboxMarker), std::string::npos) << refused.text;
    EXPECT_FALSE(fs::exists(out / "f"));
    EXPECT_FALSE(fs::exists(out / "g"));
    ASSERT_EQ(host->escalations().size(), 1u);
    EXPECT_EQ(host->escalations()[0].subject, "echo pwned > " + out / "f");
  } else {
    EXPECT_NE(refused.text.find("bash is not confined to the workspace"), std::string::npos) << refused.text;
  }
  // What a shell needs still works: the workspace, the temporary folder, the null device,
  // links and renames inside.
  EXPECT_EQ(Call(reg, "bash", Args("mkdir -p d && echo ok > d/a && mv d/a b && ln -s b c && cat c > /dev/null && "
                                   "t=$(mktemp) && echo x > \"$t\" && rm \"$t\" && cat c"))
                .text,
            "ok\n\n[exit code: 0]" + std::string(confined ? "" : "\n" + UnconfinedNote()));
  // The grants file is inside the workspace, so bash can write it, but nothing it writes
  // there grants anything to the next harness.
  TempDir record;
  EXPECT_EQ(Call(reg, "bash", Args("mkdir -p .yuq && echo '[\"" + out.path() + "\"]' > .yuq/grants.json")).text,
            "(no output) [exit code: 0]" + std::string(confined ? "" : "\n" + UnconfinedNote()));
  EXPECT_TRUE(FsPolicy(ws.path(), true, false, nullptr, record.path()).Grants().empty());
  // A link inside the workspace does not lead out.
  fs::create_symlink(out / "h", ws / "link");
  Call(reg, "bash", Args("echo pwned > link"));
  EXPECT_EQ(fs::exists(out / "h"), !confined);

  // An approved escalation runs outside the sandbox, as does everything with the policy off.
  host->escalation = {true, ""};
  EXPECT_EQ(Call(reg, "bash", Args("echo yes > " + out / "approved")).text, "(no output) [exit code: 0]");
  EXPECT_TRUE(fs::exists(out / "approved"));
  Make(false);
  EXPECT_EQ(Call(reg, "bash", Args("echo yes > " + out / "off")).text, "(no output) [exit code: 0]");
  EXPECT_TRUE(fs::exists(out / "off"));
}

TEST_F(BashTest, ReadWorkspaceConfinesReads) {
  const bool confined = Confined();
  OutsideDir out;
  { std::ofstream(out / "secret") << "s3cret"; }
  { std::ofstream(ws / "mine") << "mine"; }
  Make(false, true);
  Result r = Call(reg, "bash", Args("cat mine; cat " + out / "secret"));
  EXPECT_TRUE(r.text.starts_with("mine")) << r.text;
  EXPECT_EQ(r.text.find("s3cret") == std::string::npos, confined) << r.text;
  // Programs of the system still run.
  EXPECT_TRUE(Call(reg, "bash", Args("ls /usr/bin > /dev/null && echo fine")).text.starts_with("fine\n"));
}

TEST_F(BashTest, BackgroundConfinedToo) {
  const bool confined = Confined();
  OutsideDir out;
  Make(true);
  Call(reg, "bash", Args("echo pwned > " + out / "bg", R"("run_in_background":true)"));
  ASSERT_TRUE(jobs->Output(qb::Context::Background(), "job_1", true, std::chrono::seconds(20)));
  EXPECT_EQ(fs::exists(out / "bg"), !confined);
}

// A job's leftovers die with it: on job_kill, when bash ends first, and when the manager goes.
TEST_F(BashTest, JobKillEndsTheWholeProcessTree) {
  Make(false);
  auto grandchild = [&](const std::string& file) -> pid_t {
    pid_t pid = 0;
    EXPECT_TRUE(quillo::testing::WaitFor([&] {
      std::ifstream in(ws / file);
      return static_cast<bool>(in >> pid);
    }));
    return pid;
  };
  Call(reg, "bash", Args("sh -c 'sleep 300 & echo $! > k.pid; wait'", R"("run_in_background":true)"));
  pid_t killed = grandchild("k.pid");
  ASSERT_TRUE(Alive(killed));
  ASSERT_TRUE(jobs->Kill("job_1", "test"));
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(killed); }));

  Call(reg, "bash", Args("nohup sleep 300 > /dev/null 2>&1 & echo $! > left.pid", R"("run_in_background":true)"));
  pid_t left = grandchild("left.pid");
  ASSERT_TRUE(jobs->Output(qb::Context::Background(), "job_2", true, std::chrono::seconds(20)));
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(left); }));

  Call(reg, "bash", Args("sh -c 'sleep 300 & echo $! > close.pid; wait'", R"("run_in_background":true)"));
  pid_t closed = grandchild("close.pid");
  jobs = std::make_shared<JobManager>();
  Make(false);  // the old handler and its manager go
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(closed); }));
}

}  // namespace
}  // namespace harness::tools
