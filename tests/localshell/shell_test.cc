/*
 * Runs real shells on pseudo-terminals through a Manager and checks their output, flow control,
 * exit, restart, close and clean-up. Most tests take a launched shell from the fixture, type a
 * line into it and wait for text or an event in a shared log. The terminal echoes what is typed,
 * so markers are mostly computed by the shell: $((6*7)) in the line and 42 in the output tell a
 * result from its echo. The flood test puts a meter in the log's place to decide itself when
 * output is acknowledged. Shells must be closed before the sink they report to is destroyed.
 */
#include "localshell/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "localshell/event_log.h"
#include "localshell/terminal_jobs.h"
#include "termstream/flow.h"
#include "termstream/pieces.h"
#include "testing/output_meter.h"
#include "testing/proc_counts.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace quillo::localshell {
namespace {

using ::quillo::testing::ScopedEnv;
using testing::EventLog;
using namespace std::chrono_literals;

std::string Out(const Shell& s) { return "term:" + s.id() + ":output"; }
std::string ExitName(const Shell& s) { return "term:" + s.id() + ":exit"; }

// The first whole number printed after `marker` in `text`.
long NumberAfter(const std::string& text, const std::string& marker) {
  // Takes the last marker, which passes over the echoed command once the real output is there.
  // With "pid-$$" followed by "pid-4711" the result is 4711; with the echo alone strtol finds no
  // digits and gives 0, and without a marker it is -1.
  auto at = text.rfind(marker);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + marker.size(), nullptr, 10);
}

// Members are destroyed in reverse order, so manager_ goes before the flow table, the log and the
// SHELL setting. Keep it declared last.
class ShellTest : public ::testing::Test {
 protected:
  // Ends the shells of a test that failed half-way as well, while the log can still take their
  // last events.
  void TearDown() override { manager_.CloseAll(); }

  // Uses EXPECT because ASSERT cannot return from a function with a value. A failed Prepare gives
  // null, which callers must check; a failed Launch is recorded but still hands the shell back.
  std::shared_ptr<Shell> Started(int cols = 80, int rows = 24) {
    auto shell = manager_.Prepare(cols, rows, log_.Sink());
    EXPECT_TRUE(shell) << shell.error().message();
    if (!shell) return nullptr;
    auto ok = (*shell)->Launch();
    EXPECT_TRUE(ok) << ok.error().message();
    return *shell;
  }

  ScopedEnv shell_env_{"SHELL", "/bin/sh"};
  EventLog log_;
  const std::shared_ptr<termstream::FlowTable> flows_ = std::make_shared<termstream::FlowTable>();
  Manager manager_{flows_};
};

TEST_F(ShellTest, RunsInputAndStreamsOutput) {
  // A value the shell must not see: the output below has to show xterm-256color instead.
  ScopedEnv term("TERM", "dumb");
  auto dir = std::filesystem::temp_directory_path().string();
  ScopedEnv home("HOME", dir);
  auto shell = Started(120, 40);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->shell_name(), "sh");
  EXPECT_TRUE(shell->Active());
  // stty prints rows before columns, so a terminal of 120 by 40 answers "40 120". The pwd part
  // shows that the shell starts in HOME.
  ASSERT_TRUE(shell->Write("echo calc-$((6*7)); echo term-$TERM; echo dir-$(pwd); echo size-$(stty size)\n"));
  ASSERT_TRUE(log_.WaitOutput(Out(*shell), "size-40 120"));
  std::string out = log_.Output(Out(*shell));
  EXPECT_NE(out.find("calc-42"), std::string::npos);
  EXPECT_NE(out.find("term-xterm-256color"), std::string::npos) << "TERM is appended last and wins";
  EXPECT_NE(out.find("dir-" + dir), std::string::npos);
  EXPECT_NE(shell->TerminalContext(65536).find("calc-42"), std::string::npos);

  // A zero dimension is accepted without an error and leaves the size as it was, rather than
  // setting only the rows.
  ASSERT_TRUE(shell->Resize(0, 50));  // ignored
  EXPECT_EQ(shell->Size(), std::make_pair(120, 40));
  ASSERT_TRUE(shell->Resize(100, 30));
  EXPECT_EQ(shell->Size(), std::make_pair(100, 30));
  ASSERT_TRUE(shell->Write("echo size-$(stty size)\n"));
  EXPECT_TRUE(log_.WaitOutput(Out(*shell), "size-30 100"));
}

// A page that draws slower than the program prints: the master is no longer read at the
// high mark, so the program blocks; keystrokes still pass, and its last output and its exit
// wait for the page.
TEST_F(ShellTest, FloodStopsAtTheMarkUntilThePageCatchesUp) {
  ::quillo::testing::OutputMeter meter(flows_);
  // Events go to the meter here, not to the log, so output stays unacknowledged until the test
  // calls one of the Ack methods.
  auto shell = manager_.Prepare(80, 24, meter.Sink());
  ASSERT_TRUE(shell);
  ASSERT_TRUE((*shell)->Launch());
  const std::string id = (*shell)->id();
  // Turning echo off keeps later typed lines out of the byte counts, and READY-42 shows that this
  // has taken effect before the count starts.
  ASSERT_TRUE((*shell)->Write("stty -echo; echo READY-$((40+2))\n"));
  ASSERT_TRUE(meter.AckUntil(id, "READY-42", 10s));
  const std::size_t before = meter.total();
  ASSERT_TRUE((*shell)->Write("yes 0123456789abcdefghijklmnopqrstuvwxyz\n"));
  // yes never ends by itself and nothing is acknowledged at this point, so a pause in the output
  // can only come from the flow control.
  ASSERT_TRUE(meter.WaitStalled(300ms, 20s)) << "output never stopped";
  const std::size_t held = meter.total() - before;
  EXPECT_GE(held, termstream::OutputFlow::kHighMark);
  EXPECT_LT(held, termstream::OutputFlow::kHighMark + (256u << 10));  // one read beyond it at most

  // The byte of Ctrl-C, which the terminal turns into an interrupt for the foreground job. It has
  // to get through while output is held, or yes could not be stopped.
  ASSERT_TRUE((*shell)->Write("\x03"));
  ASSERT_TRUE((*shell)->Write("echo BACK-$((6*7))\n"));
  // Taken before acknowledging resumes, so that the difference below counts just the bytes that
  // arrived after the interrupt.
  const std::size_t at_interrupt = meter.total();
  ASSERT_TRUE(meter.AckUntil(id, "BACK-42", 20s));
  // All the page still had to draw before the prompt: what it held undrawn at the interrupt
  // and what came after it. Drawn at a few MB/s, it must stay well under a second.
  EXPECT_LT(held + (meter.total() - at_interrupt), 640u << 10) << "a backlog stood before the prompt";

  // The exit of a program whose last output is held comes after that output.
  ASSERT_TRUE((*shell)->Write("head -c 3000000 /dev/zero | tr '\\0' y; echo; echo LAST-$((6*7)); exit 4\n"));
  // The check above put the held amount below 640 KiB, so 3,000,000 bytes are sure to reach the
  // mark again, with LAST-42 and the exit still behind it.
  ASSERT_TRUE(meter.WaitStalled(300ms, 20s));
  EXPECT_FALSE(meter.exited());
  ASSERT_TRUE(meter.AckUntilExit(id, 20s));
  EXPECT_NE(meter.tail().find("LAST-42"), std::string::npos);
  manager_.CloseAll();  // its last events, before the meter goes
}

TEST_F(ShellTest, LoginShellsGetTheLoginFlag) {
  // Overrides the fixture's /bin/sh for this test, as the check below relies on shopt, a bash
  // builtin.
  ScopedEnv bash("SHELL", "/bin/bash");
  // An empty home keeps the user's own profile (which may be slow) out of the login.
  auto home_dir = std::filesystem::temp_directory_path() / ("quillo-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home_dir);
  ScopedEnv home("HOME", home_dir.string());
  auto shell = Started();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->shell_name(), "bash");
  // shopt -q prints nothing and succeeds only in a login shell, so LOGIN-2 appears only if the
  // login flag was passed.
  ASSERT_TRUE(shell->Write("shopt -q login_shell && echo LOGIN-$((1+1))\n"));
  EXPECT_TRUE(log_.WaitOutput(Out(*shell), "LOGIN-2"));
  // The shell uses the folder as its home, so it is closed before the folder is removed.
  manager_.CloseAll();
  std::filesystem::remove_all(home_dir);
}

TEST_F(ShellTest, ExitReportsCodeAfterAllOutput) {
  auto shell = Started();
  ASSERT_TRUE(shell);
  // Output still in the pty when the shell exits arrives before the exit event.
  ASSERT_TRUE(shell->Write("head -c 200000 /dev/zero | tr '\\0' x; exit 3\n"));
  // The disconnected event is the last one expected, so once it is there the log can be copied and
  // its order checked.
  ASSERT_TRUE(log_.WaitEvent("term:" + shell->id() + ":disconnected"));
  auto events = log_.Events();
  std::size_t xs = 0;
  // -1 means not seen yet. Later these hold positions in the log, which makes the order of the
  // events comparable.
  int exit_at = -1, disc_at = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == Out(*shell)) {
      EXPECT_EQ(exit_at, -1) << "output after the exit event";
      std::string_view bytes = termstream::StreamBytes(events[i].payload);
      ASSERT_FALSE(bytes.empty());
      // Output reaches the sink in pieces of at most 5120 bytes, so the 200000 bytes are spread
      // over many events.
      EXPECT_LE(bytes.size(), 5120u);
      xs += std::count(bytes.begin(), bytes.end(), 'x');
    } else if (events[i].name == ExitName(*shell)) {
      exit_at = static_cast<int>(i);
      EXPECT_EQ(events[i].payload, base::Json::parse(R"({"code":3,"message":""})"));
    } else if (events[i].name == "term:" + shell->id() + ":disconnected") {
      disc_at = static_cast<int>(i);
      EXPECT_TRUE(events[i].payload.is_null());
    }
  }
  // Only a lower bound, because the echoed command line holds an x or two of its own.
  EXPECT_GE(xs, 200000u);
  // Nothing may come between the exit and the disconnect.
  EXPECT_EQ(disc_at, exit_at + 1);
  EXPECT_FALSE(shell->Active());
  EXPECT_EQ(log_.Count(ExitName(*shell)), 1);

  // An ended shell stays ended until restarted: Launch does nothing, writes fail at the pty.
  ASSERT_TRUE(shell->Launch());
  EXPECT_FALSE(shell->Active());
  auto w = shell->Write("echo again\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pty write: closed");
}

TEST_F(ShellTest, RestartKeepsTheIdAndSilencesTheOldProcess) {
  auto shell = Started();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->Write("echo pid-$$\n"));
  ASSERT_TRUE(log_.WaitOutput(Out(*shell), "pid-"));
  // The wait before this one is already satisfied by the echoed "pid-$$", for which NumberAfter
  // gives 0. This one waits for the digits.
  ASSERT_TRUE(log_.WaitFor([&](const EventLog& l) { return NumberAfter(l.Output(Out(*shell)), "pid-") > 0; }));
  long old_pid = NumberAfter(log_.Output(Out(*shell)), "pid-");
  const std::string id = shell->id();

  ASSERT_TRUE(shell->Restart());
  EXPECT_EQ(shell->id(), id);
  EXPECT_TRUE(shell->Active());
  // Checked without waiting: by the time Restart returns, the old process must be gone and reaped,
  // as a zombie would still answer signal 0.
  EXPECT_NE(::kill(static_cast<pid_t>(old_pid), 0), 0) << "old shell still alive";
  ASSERT_TRUE(shell->Write("echo second-$((2+3))\n"));
  EXPECT_TRUE(log_.WaitOutput(Out(*shell), "second-5"));
  // The tab lives on, so the end of the old process must not look like the end of the shell.
  EXPECT_EQ(log_.Count(ExitName(*shell)), 0);
  EXPECT_EQ(log_.Count("term:" + id + ":disconnected"), 0);
}

TEST_F(ShellTest, ClosedShellsRefuseWorkAndReportClosedOnce) {
  auto prepared = manager_.Prepare(80, 24, log_.Sink());
  ASSERT_TRUE(prepared);
  // Prepared but not yet launched, a shell refuses input with the same error as a closed one.
  auto w = (*prepared)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "shell is closed");
  EXPECT_FALSE((*prepared)->Active());

  auto shell = Started();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(manager_.Close(shell->id()));
  // Closing again and emitting by hand must both add nothing to the one event that the manager's
  // Close produced.
  shell->Close();
  shell->EmitClosed();
  EXPECT_EQ(log_.Count("term:" + shell->id() + ":closed"), 1);
  EXPECT_EQ(log_.Count(ExitName(*shell)), 0) << "a closed shell reports no exit";
  EXPECT_EQ(manager_.Get(shell->id()), nullptr);
  // The three calls run in this order while the list is built, before the first check, and none of
  // them may bring the shell back.
  for (auto status : {shell->Write("x"), shell->Launch(), shell->Restart()}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "shell is closed");
  }
  auto missing = manager_.Close(shell->id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "shell not found");
}

TEST_F(ShellTest, AtMostSixteenShells) {
  std::vector<std::shared_ptr<Shell>> shells;
  for (int i = 0; i < 16; ++i) {
    // None of these is launched: a shell takes up its place from Prepare on. With no launch, a
    // null sink will do.
    auto s = manager_.Prepare(80, 24, nullptr);
    ASSERT_TRUE(s) << i;
    shells.push_back(*s);
  }
  auto extra = manager_.Prepare(80, 24, nullptr);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "too many open shells");
  EXPECT_EQ(manager_.List().size(), 16u);
  // Closing one shell gives its place back at once, so the next Prepare succeeds.
  ASSERT_TRUE(manager_.Close(shells[3]->id()));
  EXPECT_TRUE(manager_.Prepare(80, 24, nullptr));

  // Concurrent prepares never overshoot the limit.
  manager_.CloseAll();
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  // Eight threads with four tries each make 32 attempts at 16 places, so exactly half must fail. A
  // check of the count apart from the insertion could let in more.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) made += manager_.Prepare(80, 24, nullptr).has_value();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 16);
  EXPECT_EQ(manager_.List().size(), 16u);
}

TEST_F(ShellTest, ShellsInheritNoDescriptorsOfOurs) {
  // Launched first so that its terminal master and other descriptors are open in this process when
  // the second shell starts and could inherit them.
  auto first = Started();
  auto second = Started();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->Write("for f in /proc/$$/fd/*; do echo \"fd=$(readlink $f)\"; done; echo end-$((9*9))\n"));
  ASSERT_TRUE(log_.WaitOutput(Out(*second), "end-81"));
  std::string out = log_.Output(Out(*second));
  // ptmx is the master side of a terminal; the shell's own side shows as /dev/pts and does not
  // match. The echoed command contains none of the three words, so a match would come from a real
  // descriptor.
  EXPECT_EQ(out.find("ptmx"), std::string::npos) << out;
  EXPECT_EQ(out.find("eventfd"), std::string::npos) << out;
  EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
}

TEST_F(ShellTest, CloseAllClosesEveryShell) {
  auto a = Started();
  auto b = Started();
  ASSERT_TRUE(a && b);
  manager_.CloseAll();
  EXPECT_TRUE(manager_.List().empty());
  EXPECT_EQ(log_.Count("term:" + a->id() + ":closed"), 1);
  EXPECT_EQ(log_.Count("term:" + b->id() + ":closed"), 1);
  EXPECT_FALSE(a->Active());
}

// An interactive shell gives each job a process group of its own; closing or restarting the
// tab must still end them all, as closing a terminal window would, and free the port.
TEST_F(ShellTest, EndingAShellEndsItsBackgroundJobs) {
  struct Case {
    const char* name;
    std::function<void(Manager&, Shell&)> end;
  };
  // The ways to end a shell are void lambdas because ASSERT_TRUE needs a void function. A failure
  // there leaves only the lambda, and the checks after it still run.
  const std::vector<Case> cases = {
      {"close", [](Manager& m, Shell& s) { ASSERT_TRUE(m.Close(s.id())); }},
      {"restart", [](Manager&, Shell& s) { ASSERT_TRUE(s.Restart()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = Started();
    ASSERT_TRUE(shell);
    const int port = testing::FreePort();
    ASSERT_TRUE(shell->Write(testing::JobsCommand(port)));
    ASSERT_TRUE(log_.WaitOutput(Out(*shell), testing::kJobsStarted)) << log_.Output(Out(*shell));
    std::vector<pid_t> jobs = testing::JobPids(log_.Output(Out(*shell)));
    ASSERT_EQ(jobs.size(), 3u);
    // The web server needs a moment to start. Without this wait the later check for a free port
    // could pass because it had never been taken.
    ASSERT_TRUE(quillo::testing::WaitFor([&] { return testing::Listening(port); }));
    c.end(manager_, *shell);
    for (pid_t job : jobs) {
      EXPECT_TRUE(quillo::testing::WaitFor([&] { return testing::Ended(job); })) << "job " << job << " still runs";
    }
    EXPECT_FALSE(testing::Listening(port));
    // After the restart case a new shell is still running, so it is closed before the next round.
    manager_.CloseAll();
  }
}

// A shell that exits by itself lets go of its terminal, descriptors and threads at once,
// while its tab stays open.
TEST_F(ShellTest, ExitedShellFreesItsTerminalAtOnce) {
  // Taken before the shell exists, so a return to these counts means that its descriptors, threads
  // and process have all been released.
  const auto before = quillo::testing::CountsOf();
  auto shell = Started();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->Write("exit 4\n"));
  ASSERT_TRUE(log_.WaitEvent(ExitName(*shell)));
  quillo::testing::ProcCounts last;
  // No Close has been called, so what was released was released by the exit alone.
  EXPECT_TRUE(quillo::testing::WaitCountsBack(before, getpid(), &last)) << last << " after, " << before << " before";
  auto w = shell->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "pty write: closed");
  EXPECT_TRUE(shell->Launch()) << "an ended shell comes back only through Restart";
  EXPECT_FALSE(shell->Active());
  // The freed terminal is no obstacle: Restart sets up a new one for the same shell.
  ASSERT_TRUE(shell->Restart());
  EXPECT_TRUE(shell->Active());
}

}  // namespace
}  // namespace quillo::localshell
