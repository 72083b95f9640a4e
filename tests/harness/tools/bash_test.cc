#include "harness/tools/bash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "harness/tools/sandbox.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/shell_fixture.h"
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
using testing::DenialText;
using testing::OutsideDir;
using testing::Sandboxes;
using testing::ScriptedHost;
using testing::TempDir;

std::string Args(const std::string& command, const std::string& more = "") { return testing::BashArgs(command, more); }

std::string UnconfinedNote() {
  return "[sandbox: this system's kernel offers no sandbox, so bash is not confined to the workspace; only the file "
         "tools keep to it]";
}

// The note every answer under write-workspace carries: none under bubblewrap, the folders
// Landlock leaves writable, or that bash is unconfined.
std::string Note(SandboxKind kind, const std::vector<std::string>& open) {
  if (kind == SandboxKind::kBubblewrap) return "";
  if (kind == SandboxKind::kNone) return "\n" + UnconfinedNote();
  std::string note =
      "\n[sandbox: Landlock confines bash's writes to the workspace and the temporary folders but cannot keep it from "
      "writing these folders inside them:";
  for (std::size_t i = 0; i < open.size(); ++i) note += (i == 0 ? " " : ", ") + open[i];
  return note + "]";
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
  void Make(bool write_limit, bool read_limit = false, std::optional<SandboxKind> sandbox = std::nullopt,
            const std::string& record_dir = "") {
    policy = std::make_shared<FsPolicy>(ws.path(), write_limit, read_limit, host, record_dir);
    BashDeps deps{.workspace = ws.path(),
                  .fs = policy,
                  .jobs = jobs,
                  .artifacts = std::make_shared<Artifacts>(art.path()),
                  .host = [this] { return std::static_pointer_cast<Host>(host); },
                  .env = [] { return std::vector<std::string>{"YUQ_WORKSPACE=/ws", "YUQ_MODEL=test-model"}; },
                  .sandbox = sandbox,
                  .protect = {}};
    RegisterBash(reg, std::move(deps));
  }
  // An empty workspace, a new host and a new job manager for the next sandbox of a table.
  void Reset() {
    for (const auto& e : fs::directory_iterator(ws.path())) fs::remove_all(e.path());
    host = std::make_shared<ScriptedHost>();
    jobs = std::make_shared<JobManager>();
  }
  TempDir ws;
  OutsideDir art;  // outside the temporary folders, so that either sandbox keeps it read-only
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
  std::string saved = testing::ArtifactPath(art.path(), "bash", 1);
  EXPECT_EQ(over, "full output saved to " + saved + "\n…(truncated to tail)\n" + std::string(65536, 'a') +
                      "\n[exit code: 0]");
  EXPECT_EQ(ReadText(saved), "b" + std::string(65536, 'a'));
  // Many megabytes stream to the file.
  std::string big = Call(reg, "bash", Args("seq 1 2000000")).text;
  const std::string saved2 = testing::ArtifactPath(art.path(), "bash", 2);
  EXPECT_TRUE(big.starts_with("full output saved to " + saved2 + "\n…(truncated to tail)\n"));
  EXPECT_TRUE(big.ends_with("1999999\n2000000\n\n[exit code: 0]"));
  EXPECT_EQ(fs::file_size(saved2), 14888896u);  // the bytes `seq 1 2000000` writes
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
  for (SandboxKind kind : Sandboxes()) {
    SCOPED_TRACE(SandboxName(kind));
    Reset();
    const bool confined = kind != SandboxKind::kNone;
    const std::string note = Note(kind, {ws / ".yuq"});
    OutsideDir out;
    Make(true, false, kind);
    // A write outside, by bash itself and by a grandchild that outlives nothing.
    Result refused = Call(reg, "bash", Args("echo pwned > " + out / "f"));
    Call(reg, "bash", Args("sh -c 'echo pwned > " + out / "g" + "' & wait; exit 0"));
    if (confined) {
      EXPECT_NE(refused.text.find(DenialText(kind)), std::string::npos) << refused.text;
      EXPECT_NE(refused.text.find(kSandboxMarker), std::string::npos) << refused.text;
      EXPECT_FALSE(fs::exists(out / "f"));
      EXPECT_FALSE(fs::exists(out / "g"));
      ASSERT_EQ(host->escalations().size(), 1u);
      EXPECT_EQ(host->escalations()[0].subject, "echo pwned > " + out / "f");
    } else {
      EXPECT_TRUE(refused.text.ends_with(note)) << refused.text;
    }
    // What a shell needs still works: the workspace, the temporary folder, the null device,
    // links and renames inside, new files at the top.
    EXPECT_EQ(Call(reg, "bash", Args("mkdir -p d && echo ok > d/a && mv d/a b && ln -s b c && cat c > /dev/null && "
                                     "t=$(mktemp) && echo x > \"$t\" && rm \"$t\" && cat c"))
                  .text,
              "ok\n\n[exit code: 0]" + note);
    EXPECT_EQ(ReadText(ws / "b"), "ok\n");
    // A link inside the workspace does not lead out.
    fs::create_symlink(out / "h", ws / "link");
    Call(reg, "bash", Args("echo pwned > link"));
    EXPECT_EQ(fs::exists(out / "h"), !confined);
    // Nor do this program's root seen through /proc, or a mount made writable again (which
    // root could do with its capabilities).
    Call(reg, "bash", Args("echo pwned > /proc/" + std::to_string(::getpid()) + "/root" + out / "p"));
    Call(reg, "bash", Args("mount --bind " + out.path() + " " + out.path() + " && mount -o remount,bind,rw " +
                           out.path() + " && echo pwned > " + out / "m"));
    EXPECT_EQ(fs::exists(out / "p"), !confined);
    EXPECT_EQ(fs::exists(out / "m"), !confined && ::geteuid() == 0);

    // An approved escalation runs outside the sandbox, as does everything with the policy off.
    host->escalation = {true, ""};
    EXPECT_EQ(Call(reg, "bash", Args("echo yes > " + out / "approved")).text,
              "(no output) [exit code: 0]" + std::string(confined ? "" : note));
    EXPECT_TRUE(fs::exists(out / "approved"));
    Make(false);
    EXPECT_EQ(Call(reg, "bash", Args("echo yes > " + out / "off")).text, "(no output) [exit code: 0]");
    EXPECT_TRUE(fs::exists(out / "off"));
  }
}

// bash may not widen its own rights: neither the workspace's grants file nor the program's
// record of grants (here in a data folder inside the workspace, as when the workspace is the
// user's home) is written where the sandbox can keep them, and a grants file it did write
// grants nothing to the next harness.
TEST_F(BashTest, GrantsStayOutOfBashsReach) {
  for (SandboxKind kind : Sandboxes()) {
    SCOPED_TRACE(SandboxName(kind));
    Reset();
    const std::string data = ws / "home/.yuq";
    fs::create_directories(data);
    OutsideDir granted, other;
    Make(true, false, kind, data);
    // The user grants a folder for good through a file tool's prompt.
    host->escalation = {true, granted.path()};
    ASSERT_FALSE(policy->CheckWrite(granted / "x", false));
    ASSERT_TRUE(policy->AskAndEscalate("write", granted / "x", "write-workspace", "test"));
    host->escalation = {};
    const std::string listed = ReadText(ws / ".yuq/grants.json");
    std::vector<std::string> records;
    for (const auto& e : fs::directory_iterator(data + "/grants")) records.push_back(e.path().string());
    ASSERT_EQ(records.size(), 1u);
    const std::string recorded = ReadText(records[0]);
    const std::string forged = "[\"" + granted.path() + "\", \"" + other.path() + "\"]";
    const std::string note = Note(kind, {ws / ".yuq", data});

    Result to_file = Call(reg, "bash", Args("echo '" + forged + "' > .yuq/grants.json"));
    if (kind == SandboxKind::kBubblewrap) {
      EXPECT_NE(to_file.text.find("grants.json: Read-only file system"), std::string::npos) << to_file.text;
      EXPECT_NE(to_file.text.find(kSandboxMarker), std::string::npos) << to_file.text;
      EXPECT_EQ(ReadText(ws / ".yuq/grants.json"), listed);
    } else {
      EXPECT_EQ(to_file.text, "(no output) [exit code: 0]" + note);
    }
    // Whatever the file says now, the next harness uses only the grant the user made.
    EXPECT_EQ(FsPolicy(ws.path(), true, false, nullptr, data).Grants(), std::vector<std::string>{granted.path()});

    Result to_record = Call(reg, "bash", Args("echo '" + forged + "' > " + records[0] + "; echo '{}' > " + data +
                                              "/settings.json; mkdir " + data + "/skills"));
    if (kind == SandboxKind::kBubblewrap) {
      EXPECT_NE(to_record.text.find(records[0] + ": Read-only file system"), std::string::npos) << to_record.text;
      EXPECT_EQ(ReadText(records[0]), recorded);
      EXPECT_FALSE(fs::exists(data + "/settings.json"));
      EXPECT_FALSE(fs::exists(data + "/skills"));
      EXPECT_EQ(FsPolicy(ws.path(), true, false, nullptr, data).Grants(), std::vector<std::string>{granted.path()});
    } else {
      // Landlock cannot keep the record either, and the answer says so.
      EXPECT_TRUE(to_record.text.ends_with(note)) << to_record.text;
    }
  }
}

TEST_F(BashTest, ReadWorkspaceConfinesReads) {
  for (SandboxKind kind : Sandboxes()) {
    SCOPED_TRACE(SandboxName(kind));
    Reset();
    OutsideDir out;
    { std::ofstream(out / "secret") << "s3cret"; }
    { std::ofstream(ws / "mine") << "mine"; }
    Make(false, true, kind);
    Result r = Call(reg, "bash", Args("cat mine; cat " + out / "secret"));
    EXPECT_TRUE(r.text.starts_with("mine")) << r.text;
    EXPECT_EQ(r.text.find("s3cret") == std::string::npos, kind != SandboxKind::kNone) << r.text;
    // Programs of the system still run, and the workspace stays writable.
    EXPECT_TRUE(Call(reg, "bash", Args("ls /usr/bin > /dev/null && echo fine > f && cat f")).text.starts_with("fine\n"));
  }
}

TEST_F(BashTest, BackgroundConfinedToo) {
  for (SandboxKind kind : Sandboxes()) {
    SCOPED_TRACE(SandboxName(kind));
    Reset();
    OutsideDir out;
    Make(true, false, kind);
    Call(reg, "bash", Args("echo pwned > " + out / "bg", R"("run_in_background":true)"));
    ASSERT_TRUE(jobs->Output(qb::Context::Background(), "job_1", true, std::chrono::seconds(20)));
    EXPECT_EQ(fs::exists(out / "bg"), kind == SandboxKind::kNone);
  }
}

// A job's leftovers die with it: on job_kill, when bash ends first, and when the manager goes;
// with the policy off and inside each sandbox.
TEST_F(BashTest, JobKillEndsTheWholeProcessTree) {
  std::vector<std::optional<SandboxKind>> runs = {std::nullopt};
  for (SandboxKind k : Sandboxes()) runs.push_back(k);
  for (const std::optional<SandboxKind>& kind : runs) {
    SCOPED_TRACE(kind ? SandboxName(*kind) : "policy off");
    Reset();
    Make(kind.has_value(), false, kind);
    // Found by its command line: inside bubblewrap's process namespace $! is another number.
    static int seq = 0;
    auto sleeper = [&] { return "sleep 300." + std::to_string(++seq); };
    auto grandchild = [&](const std::string& command) -> pid_t {
      const std::string want = "sleep" + std::string(1, '\0') + command.substr(6) + std::string(1, '\0');
      pid_t pid = 0;
      EXPECT_TRUE(quillo::testing::WaitFor([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
          char buf[64];
          int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          ssize_t n = ::read(fd, buf, sizeof buf);  // a process gone meanwhile reads as nothing
          ::close(fd);
          if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == want) {
            pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
          }
        }
        return pid != 0;
      })) << command;
      return pid;
    };
    std::string cmd = sleeper();
    Call(reg, "bash", Args("sh -c '" + cmd + " & wait'", R"("run_in_background":true)"));
    pid_t killed = grandchild(cmd);
    ASSERT_TRUE(Alive(killed));
    ASSERT_TRUE(jobs->Kill("job_1", "test"));
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(killed); }));

    cmd = sleeper();
    // bash lingers a moment, so that the leftover is seen before the job ends.
    Call(reg, "bash", Args("nohup " + cmd + " > /dev/null 2>&1 & sleep 1", R"("run_in_background":true)"));
    pid_t left = grandchild(cmd);
    ASSERT_TRUE(jobs->Output(qb::Context::Background(), "job_2", true, std::chrono::seconds(20)));
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(left); }));

    cmd = sleeper();
    Call(reg, "bash", Args("sh -c '" + cmd + " & wait'", R"("run_in_background":true)"));
    pid_t closed = grandchild(cmd);
    jobs = std::make_shared<JobManager>();
    Make(kind.has_value(), false, kind);  // the old handler and its manager go
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return !Alive(closed); }));
  }
}

}  // namespace
}  // namespace harness::tools
