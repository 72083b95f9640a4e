/*
 * Runs real commands and shells through ExecManager and checks what they report and how they end.
 * Each session is opened with a sink, usually that of the fixture's EventLog, and its output and
 * exit arrive there under names made from the session's id. Tests wait for those events before
 * they look at the results, since the commands run on their own. A command that ends by itself
 * sends an exit event and leaves the manager's table, while one ended by Close or CloseAll goes
 * without an event.
 */
#include "localshell/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "localshell/event_log.h"
#include "localshell/terminal_jobs.h"
#include "termstream/flow.h"
#include "testing/output_meter.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace quillo::localshell {
namespace {

using ::quillo::testing::ScopedEnv;
using testing::EventLog;

std::string Out(const Exec& e) { return "exec:" + e.id() + ":output"; }
std::string ExitName(const Exec& e) { return "exec:" + e.id() + ":exit"; }

class ExecTest : public ::testing::Test {
 protected:
  // Ends sessions that a failed assertion left running, so that a long sleep doesn't outlive its
  // test.
  void TearDown() override { manager_.CloseAll(); }

  // Waits until the manager no longer knows `id` (it leaves the table after its exit report).
  bool WaitGone(const std::string& id) {
    // Polls 200 times with 10 ms between, so it gives up after about 2 seconds.
    for (int i = 0; i < 200; ++i) {
      if (manager_.Get(id) == nullptr) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The log is declared before the manager and so destroyed after it; sessions hold a sink that
  // points into the log.
  EventLog log_;
  const std::shared_ptr<termstream::FlowTable> flows_ = std::make_shared<termstream::FlowTable>();
  ExecManager manager_{flows_};
};

TEST_F(ExecTest, CommandExitReportsCodeAndLeavesTheTable) {
  auto exec = manager_.Open("tab-1", "printf 'out-%d' 7; exit 3", 80, 24, log_.Sink());
  ASSERT_TRUE(exec) << exec.error().message();
  EXPECT_EQ((*exec)->parent_id(), "tab-1");
  EXPECT_EQ((*exec)->title(), "printf 'out-%d' 7; exit 3");
  ASSERT_TRUE(log_.WaitEvent(ExitName(**exec)));
  auto events = log_.Events();
  ASSERT_GE(events.size(), 2u);
  // The exit must be the last event, after the output, or a reader would drop the end of the text.
  EXPECT_EQ(events.back().name, ExitName(**exec));
  EXPECT_EQ(events.back().payload, base::Json::parse(R"({"code":3,"message":""})"));
  EXPECT_EQ(log_.Output(Out(**exec)), "out-7");
  EXPECT_TRUE(WaitGone((*exec)->id()));
  // The shared pointer keeps the ended session usable after it left the table; writing then fails
  // with an error.
  auto w = (*exec)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "shell is closed");
}

TEST_F(ExecTest, InputAndResizeReachTheCommand) {
  // Each read holds the command until the test sends a line, which fixes the order of the steps.
  // Open takes columns before rows, while stty size prints rows first, so 90 and 20 show as "20
  // 90".
  auto exec = manager_.Open("p", "stty size; read line; echo got-$line; read again; stty size", 90, 20, log_.Sink());
  ASSERT_TRUE(exec);
  ASSERT_TRUE(log_.WaitOutput(Out(**exec), "20 90"));
  ASSERT_TRUE((*exec)->Write("abc\n"));
  ASSERT_TRUE(log_.WaitOutput(Out(**exec), "got-abc"));
  // A size with a zero is accepted without an error but changes nothing.
  ASSERT_TRUE((*exec)->Resize(0, 5));  // ignored
  ASSERT_TRUE((*exec)->Resize(50, 10));
  // This line releases the second read only after the resize, so the last stty must see the new
  // size.
  ASSERT_TRUE((*exec)->Write("\n"));
  ASSERT_TRUE(log_.WaitOutput(Out(**exec), "10 50"));
  EXPECT_TRUE(log_.WaitEvent(ExitName(**exec)));
}

// A dock view that draws slower than the command prints: the command blocks at the high
// mark, and its last output and exit wait for the view's acknowledgements.
TEST_F(ExecTest, FloodStopsAtTheMarkUntilTheViewCatchesUp) {
  ::quillo::testing::OutputMeter meter(flows_);
  // Prints 3,000,000 bytes and then a mark. The shell works out the 42, so "LAST-42" shows that
  // the command ran to its end and that its tail wasn't lost.
  auto exec = manager_.Open("p", "head -c 3000000 /dev/zero | tr '\\0' y; echo; echo LAST-$((6*7))", 80, 24,
                            meter.Sink());
  ASSERT_TRUE(exec) << exec.error().message();
  ASSERT_TRUE(meter.WaitStalled(std::chrono::milliseconds(300), std::chrono::seconds(20))) << "output never stopped";
  EXPECT_GE(meter.total(), termstream::OutputFlow::kHighMark);
  // Output already read when the mark is reached still goes out, hence the allowance of 256 KiB.
  EXPECT_LT(meter.total(), termstream::OutputFlow::kHighMark + (256u << 10));  // one read beyond it at most
  EXPECT_FALSE(meter.exited()) << "the exit overtook held output";
  ASSERT_TRUE(meter.AckUntilExit((*exec)->id(), std::chrono::seconds(20)));
  EXPECT_NE(meter.tail().find("LAST-42"), std::string::npos);
  // Strictly more than the flood itself, as the line breaks and the mark come on top.
  EXPECT_GT(meter.total(), 3000000u);
}

TEST_F(ExecTest, CloseKillsWithoutAnEvent) {
  // exec replaces the shell by sleep under the same process id, so the number printed by $$ is the
  // one to watch.
  auto exec = manager_.Open("p", "echo pid-$$; exec sleep 100", 80, 24, log_.Sink());
  ASSERT_TRUE(exec);
  ASSERT_TRUE(log_.WaitOutput(Out(**exec), "pid-"));
  // Leaves time for the digits to arrive, as the wait above is satisfied by "pid-" alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string out = log_.Output(Out(**exec));
  pid_t pid = static_cast<pid_t>(std::strtol(out.c_str() + out.find("pid-") + 4, nullptr, 10));
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists, which shows that the check
  // after Close isn't met from the start.
  ASSERT_EQ(::kill(pid, 0), 0);

  ASSERT_TRUE(manager_.Close((*exec)->id()));
  // A zombie would still answer signal 0, so by the time Close returns the process must be reaped
  // and not merely killed.
  EXPECT_NE(::kill(pid, 0), 0) << "sleep still running";
  EXPECT_EQ(manager_.Get((*exec)->id()), nullptr);
  // Gives a late exit event time to show up before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.Count(ExitName(**exec)), 0);
  auto again = manager_.Close((*exec)->id());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "shell not found");
}

// A command this short may end while Open is still at work. Its exit must be reported and its
// entry removed all the same, or the table would keep a dead session.
TEST_F(ExecTest, QuickCommandsNeverLingerInTheTable) {
  std::vector<std::shared_ptr<Exec>> execs;
  for (int i = 0; i < 20; ++i) {
    auto exec = manager_.Open("p", "true", 80, 24, log_.Sink());
    ASSERT_TRUE(exec);
    execs.push_back(*exec);
  }
  for (const auto& e : execs) {
    EXPECT_TRUE(log_.WaitEvent(ExitName(*e)));
    EXPECT_TRUE(WaitGone(e->id()));
  }
}

TEST_F(ExecTest, ShellUsesShellHomeTermAndEnviron) {
  ScopedEnv shell("SHELL", "/bin/sh");
  auto dir = std::filesystem::temp_directory_path().string();
  ScopedEnv home("HOME", dir);
  // This PATH has none of the extra folders, so all three must appear at its end in the shell.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto exec = manager_.OpenShell("p", 80, 24, log_.Sink());
  ASSERT_TRUE(exec);
  EXPECT_EQ((*exec)->title(), "/bin/sh");
  ASSERT_TRUE((*exec)->Write("echo \"dir-$(pwd) term-$TERM path-$PATH\"; exit\n"));
  ASSERT_TRUE(log_.WaitEvent(ExitName(**exec)));
  std::string out = log_.Output(Out(**exec));
  // The terminal also echoes the typed line, but with $(pwd) and $TERM unexpanded, so only the
  // shell's own output can match.
  EXPECT_NE(out.find("dir-" + dir +
                     " term-xterm-256color path-/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin:"
                     "/opt/local/bin"),
            std::string::npos)
      << out;
}

TEST_F(ExecTest, CloseAllEndsEverySession) {
  auto a = manager_.Open("p", "sleep 100", 80, 24, log_.Sink());
  auto b = manager_.Open("p", "sleep 100", 80, 24, log_.Sink());
  ASSERT_TRUE(a && b);
  manager_.CloseAll();
  EXPECT_EQ(manager_.Get((*a)->id()), nullptr);
  EXPECT_EQ(manager_.Get((*b)->id()), nullptr);
  // Both handles are still valid objects here, but the session behind them is closed and refuses
  // input.
  EXPECT_FALSE((*a)->Write("x"));
  EXPECT_EQ(log_.Count(ExitName(**a)) + log_.Count(ExitName(**b)), 0);
}

// The jobs of an interactive shell sit in process groups of their own; closing the
// session ends them too.
TEST_F(ExecTest, CloseEndsTheShellsBackgroundJobs) {
  ScopedEnv sh{"SHELL", "/bin/sh"};
  auto exec = manager_.OpenShell("tab", 80, 24, log_.Sink());
  ASSERT_TRUE(exec) << exec.error().message();
  const int port = testing::FreePort();
  ASSERT_TRUE((*exec)->Write(testing::JobsCommand(port)));
  ASSERT_TRUE(log_.WaitOutput(Out(**exec), testing::kJobsStarted)) << log_.Output(Out(**exec));
  std::vector<pid_t> jobs = testing::JobPids(log_.Output(Out(**exec)));
  ASSERT_EQ(jobs.size(), 3u);
  // Without this wait the last check could pass simply because the listener had not started yet.
  ASSERT_TRUE(quillo::testing::WaitFor([&] { return testing::Listening(port); }));
  ASSERT_TRUE(manager_.Close((*exec)->id()));
  for (pid_t job : jobs) {
    // Polls, because a job in a group of its own may take a moment to disappear after Close
    // returns.
    EXPECT_TRUE(quillo::testing::WaitFor([&] { return testing::Ended(job); })) << "job " << job << " still runs";
  }
  EXPECT_FALSE(testing::Listening(port));
}

}  // namespace
}  // namespace quillo::localshell
