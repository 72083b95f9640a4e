// One-shot and streamed local commands: output and failures, the time limit and the
// cancel, which end the whole process group (a background grandchild too).
#include "localshell/run_local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/format.h"

namespace quillo::localshell {
namespace {

using namespace std::chrono_literals;

// A pid file path of the test's own.
std::string PidFile(const std::string& name) {
  // The test's own pid in the name keeps two runs at the same time from reading each other's file.
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".pid")).string();
}

// Whether the process whose pid the file holds is gone, waiting up to 5 s.
bool GoneWithin(const std::string& pid_file) {
  auto text = base::ReadFile(pid_file);
  // A missing file counts as a failure, not as gone: the command never got as far as writing its
  // pid.
  if (!text) return false;
  pid_t pid = std::stoi(std::string(base::TrimSpace(*text)));
  for (int i = 0; i < 250; ++i) {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists for it,
    // so this waits until the process is reaped too: 250 rounds of 20 ms make the 5 s.
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether the process runs: a killed orphan may stay a zombie until the machine's init
// reaps it.
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or a ')', hence the search from the end. In "71 (sleep) Z 1 ..." the three characters
  // after the last ')' are " Z ", so the process counts as dead.
  std::size_t close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 1, 3) != " Z ";
}

TEST(RunLocalTest, OutputAndFailures) {
  auto ok = RunLocal("echo out; echo err >&2", 5s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "out\n");

  // Filled with "unset" first, so that the checks below pass only if RunLocal really wrote to it.
  sshconn::RunError failure(base::Error("unset"), "");
  auto failed = RunLocal("echo partial; echo '  no such thing  ' >&2; exit 3", 5s, &failure);
  ASSERT_FALSE(failed.has_value());
  // The returned error carries the trimmed stderr text, while the out parameter keeps the exit
  // status and the stderr untouched, spaces and newline included.
  EXPECT_EQ(failed.error().message(), "no such thing");
  EXPECT_EQ(failure.err().message(), "exit status 3");
  EXPECT_EQ(failure.stderr_output(), "  no such thing  \n");

  // With nothing on stderr to quote, the exit status becomes the message.
  auto silent = RunLocal("exit 4", 5s);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "exit status 4");
}

TEST(RunLocalTest, TimeLimitKillsTheGroup) {
  const std::string pids = PidFile("run-local");
  auto start = std::chrono::steady_clock::now();
  // $! is the pid of the background sleep, and wait keeps the shell itself alive past the 300 ms.
  // Returning within 5 s then shows that nobody sat out the 30 s sleep.
  auto out = RunLocal("sleep 30 & echo $! > " + pids + "; wait", 300ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "local command timed out");
  EXPECT_TRUE(base::Is(out.error(), kLocalCommandTimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(GoneWithin(pids));  // the background sleep went with its group
  std::filesystem::remove(pids);
}

TEST(RunLocalTest, ACancelKillsTheGroupAtOnce) {
  const std::string pids = PidFile("run-local-cancel");
  // The loop below takes the first complete pid it finds, so a file left from before would name
  // the wrong process.
  std::filesystem::remove(pids);
  base::Context ctx = base::Context::Background().WithCancel();
  std::optional<base::Result<std::string>> out;
  // RunLocal blocks, so it gets a thread of its own. Its 60 s limit lies far beyond the test,
  // which leaves the cancel as what ends the command.
  std::thread run([&] { out = RunLocal(ctx, "sleep 30 & echo $! > " + pids + "; wait", 60s); });
  pid_t pid = 0;
  for (int i = 0; i < 1500 && pid == 0; ++i) {
    auto text = base::ReadFile(pids);
    // The newline comes last, so its presence means the number is whole. Without this check a read
    // in the middle of the write could yield a shorter, different pid.
    if (text && text->ends_with('\n')) pid = std::stoi(std::string(base::TrimSpace(*text)));
    if (pid == 0) std::this_thread::sleep_for(20ms);
  }
  // The thread must be joined before FAIL returns: it uses locals of this test, and destroying a
  // joinable std::thread ends the program.
  if (pid == 0) {
    ctx.Cancel();
    run.join();
    FAIL() << "the command wrote no pid";
  }
  EXPECT_TRUE(Running(pid)) << "the sleep runs";
  auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  run.join();
  ASSERT_TRUE(out.has_value() && !out->has_value());
  EXPECT_TRUE(base::Is(out->error(), base::kCanceled)) << out->error().message();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - cancelled < 1s) {
    // Running takes a zombie for dead, so a slow reaper cannot use up the second allowed here.
    gone = !Running(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the group is killed within a second of the cancel";
  std::filesystem::remove(pids);
}

TEST(RunLocalTest, TheEnvironmentOfLocalShells) {
  auto out = RunLocal("echo \"$PATH\"", 5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("/usr/local/bin"), std::string::npos);
}

TEST(RunStreamTest, LinesOfBothStreamsTrimmed) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Covers padding with a carriage return, an empty line that is dropped, a line on stderr and a
  // last line without a newline, which still arrives.
  auto st = RunStream(base::Context::Background(), "printf '  a  \\r\\n\\n b\\n'; echo c >&2; printf tail",
                      [&](std::string_view line) {
                        std::lock_guard lock(mu);
                        lines.emplace_back(line);
                      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Lines of stdout and stderr may arrive in either order, so only the set is compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "tail"}));

  auto failed = RunStream(base::Context::Background(), "echo x; exit 2", [](std::string_view) {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

TEST(RunStreamTest, CancelKillsTheGroupAndReturnsTheContextsError) {
  const std::string pids = PidFile("run-stream");
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<int> seen{0};
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Waits up to 5 s for the line, then cancels in either case, so RunStream is not left waiting
    // for the sleep.
    for (int i = 0; i < 250 && seen == 0; ++i) std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto st = RunStream(ctx, "sleep 30 & echo $! > " + pids + "; echo started; wait", [&](std::string_view line) {
    // No line may be delivered once RunStream has returned, since the caller's captures may be
    // gone by then.
    EXPECT_FALSE(returned.load());
    if (line == "started") ++seen;
  });
  returned = true;
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(GoneWithin(pids));
  std::filesystem::remove(pids);
}

TEST(RunStreamTest, AGrandchildHoldingThePipeDoesNotHoldTheStream) {
  auto start = std::chrono::steady_clock::now();
  // The orphaned sleep inherits stdout and holds the pipe open for 5 s. Reading until end of file
  // would take that long, so the 4 s bound proves the stream ends with the shell.
  auto st = RunStream(base::Context::Background(), "(sleep 5 &) ; echo done", [](std::string_view) {});
  EXPECT_TRUE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace quillo::localshell
