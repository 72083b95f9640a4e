// Run and RunStream against the real test sshd, and the line cutting and error text they
// rely on.
#include "sshconn/remote_command.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "connected_fixture.h"
#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::ConnectedTest;

// A unique `sleep` duration, so pgrep finds exactly this test's process.
std::string UniqueSleep() {
  std::string digits;
  for (char c : base::NewUuid()) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // The digits go behind the decimal point, so digits 40718293 give "sleep 100.40718293". The
  // duration stays between 100 and 101 seconds, longer than the time limits the sleeping commands
  // are given, so the process can't end by itself and pass for killed.
  return "sleep 100." + digits.substr(0, 8);
}

// Each case lists the writes as they arrive and the lines expected from them. Trailing spaces and
// tabs are removed before the blank check, so a line of only a tab vanishes, while leading spaces
// are kept.
TEST(LineWriterTest, CutsAtCrOrLfDropsBlankLinesKeepsLeadingSpace) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::string longest(kMaxStreamLine, 'x');
  // Forty pieces of 65,536 bytes make 2,621,440 bytes in one line, so the bound has to hold across
  // many writes and not only within one.
  std::vector<std::string> pieces(40, std::string(64 * 1024, 'x'));  // 2.5 MiB without a break
  pieces.push_back("\nnext\n");
  const Case cases[] = {
      {{"a\r\nb  \n\n  c"}, {"a", "b", "  c"}},
      // A line past the bound is cut to it, however it arrives; the next line is whole.
      {{longest + "yyy\nnext"}, {longest, "next"}},
      {pieces, {longest, "next"}},
      {{longest + "tail"}, {longest}},
      {{"a", "\r", "\nb  ", "\n", "\n  c"}, {"a", "b", "  c"}},  // the same, cut anywhere
      {{"one\rtwo\n\t\n \t \nthree\t \n"}, {"one", "two", "three"}},
      {{"\r\n\r\n"}, {}},
      {{"tail  \t"}, {"tail"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    LineWriter w([&](std::string_view line) { got.emplace_back(line); });
    for (const std::string& chunk : c.chunks) w.Write(chunk);
    // Finish delivers a last line that has no break, such as "  c" in the first case. The write
    // and the second Finish after it must add nothing.
    w.Finish();
    w.Write("late\n");
    w.Finish();
    EXPECT_EQ(got, c.lines) << c.chunks[0].substr(0, 20);
  }
}

TEST(RunErrorTest, TextIsTrimmedStderrCutTo300BytesOrTheCause) {
  // Wraps kCommandFailed under its own message, so base::Is can still find the kind of failure
  // once the text has been replaced by standard error.
  const base::Error exit_err = base::Error::Wrapping("exit status 1", kCommandFailed);
  EXPECT_EQ(RunError(exit_err, "  no such file\n").Text(), "no such file");
  // Standard error of only white space is empty after trimming, so the text falls back to the
  // cause.
  EXPECT_EQ(RunError(exit_err, " \n\t").Text(), "exit status 1");
  EXPECT_EQ(RunError(exit_err, std::string(1000, 'e')).Text(), std::string(300, 'e'));
  // The cut is by bytes, even inside a character.
  std::string wide;
  // Two bytes each make 400 bytes, of which 300 remain. A limit counted in characters would have
  // kept all 200 of them.
  for (int i = 0; i < 200; i++) wide += "\xc3\xa9";
  EXPECT_EQ(RunError(exit_err, wide).Text().size(), 300u);

  // ToError uses the trimmed text as the message and keeps the original error as its cause, so
  // both the exit status and the kind stay reachable.
  base::Error e = RunError(exit_err, "boom\n").ToError();
  EXPECT_EQ(e.message(), "boom");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "exit status 1");
  EXPECT_TRUE(base::Is(e, kCommandFailed));
}

class RunTest : public ConnectedTest {};

TEST_F(RunTest, OutputExitCodesAndStandardError) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  // On success only standard output is returned, without an added line break, and what the command
  // wrote to standard error is left out.
  auto out = session_->Run("printf 'line1\\nline2'; echo ignored >&2", 10s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "line1\nline2");

  struct Case {
    std::string command;
    std::string text;
  };
  const Case cases[] = {
      {"echo out; echo 'permission denied' >&2; exit 3", "permission denied"},
      {"exit 4", "exit status 4"},
      {"head -c 1000 /dev/zero | tr '\\0' e >&2; exit 1", std::string(300, 'e')},
  };
  for (const Case& c : cases) {
    // Starts with a recognisable text, so a Run that failed without filling in the record would
    // show up as "unset" in the comparison.
    RunError failure(base::Error("unset"), "");
    auto r = session_->Run(c.command, 10s, &failure);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message(), c.text) << c.command;
    EXPECT_TRUE(base::Is(r.error(), kCommandFailed)) << c.command;
    EXPECT_EQ(failure.Text(), c.text);
  }
  RunError failure(base::Error("unset"), "");
  ASSERT_FALSE(session_->Run("head -c 1000 /dev/zero | tr '\\0' e >&2; exit 1", 10s, &failure));
  EXPECT_EQ(failure.stderr_output().size(), 1000u);  // the record keeps all of it
  EXPECT_EQ(failure.err().message(), "exit status 1");

  // A command that writes without end keeps the bound of each stream, and its end. The limit
  // leaves room for 600 MB through a sanitizer build beside other tests.
  auto flood = session_->Run("head -c 300000000 /dev/zero; head -c 300000000 /dev/zero >&2; echo done >&2; exit 1",
                             150s, &failure);
  ASSERT_FALSE(flood);
  // The result's message is cut to 300 bytes, but the record holds standard error up to
  // kMaxRunOutput.
  EXPECT_EQ(failure.stderr_output().size(), kMaxRunOutput);
  // Success means head wrote all 300,000,000 bytes and exited with 0. Output past the bound must
  // therefore be read and dropped; left unread, it would block the command until the time limit.
  auto big = session_->Run("head -c 300000000 /dev/zero", 150s);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), kMaxRunOutput);
}

TEST_F(RunTest, TimeOutKillsTheCommand) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  const std::string sleep = UniqueSleep();
  auto start = std::chrono::steady_clock::now();
  auto r = session_->Run(sleep, 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kRemoteCommandTimedOut));
  EXPECT_EQ(r.error().message(), "remote command timed out");
  // The allowance is the 500 ms limit, the grace given to the kill, and one second of slack for a
  // busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + kKillGrace + 1s);
  // Returning in time isn't enough, since Run could give up and leave the remote process behind,
  // so the process itself is looked for.
  EXPECT_TRUE(ProcessGone(sleep));
  // The connection is still good for the next command.
  auto again = session_->Run("echo ok", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "ok\n");
}

TEST_F(RunTest, CancelKillsTheCommandAndReturnsTheContextError) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  const std::string sleep = UniqueSleep();
  base::Context ctx = base::Context::Background().WithCancel();
  // Written by the canceller and read only after its join, so it needs no lock.
  std::chrono::steady_clock::time_point cancelled{};
  std::thread canceller([&] {
    // Once the remote process runs; the pattern keeps pgrep from finding its own shell.
    const std::string pattern = "[" + sleep.substr(0, 1) + "]" + sleep.substr(1);
    // Polls for at most 200 times 50 ms, about 10 seconds, and then cancels anyway so the test
    // can't hang. pgrep exits with 1 when nothing matches, which "|| true" turns into a plain
    // empty result.
    for (int i = 0; i < 200 && testing::Shell("pgrep -f '" + pattern + "' || true").empty(); i++) {
      std::this_thread::sleep_for(50ms);
    }
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  auto r = session_->Run(ctx, sleep, 60s);
  // Taken before the join, so time spent waiting for the canceller thread isn't counted against
  // Run.
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().message();
  EXPECT_LT(returned - cancelled, kKillGrace + 1s);
  EXPECT_TRUE(ProcessGone(sleep));
  auto again = session_->Run("echo ok", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "ok\n");
}

TEST_F(RunTest, ClosedOrUnconnectedSessionIsNotConnected) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  // Registered but not dialled, so it has no connection to run a command on. Run and RunStream
  // must both report that with the same error as a closed session.
  auto idle = manager_->PrepareSession(env.KeySpec(), 80, 24, nullptr);
  ASSERT_TRUE(idle);
  auto r = (*idle)->Run("true", 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kSessionNotConnected));
  EXPECT_TRUE(base::Is((*idle)->RunStream(base::Context::Background(), "true", [](std::string_view) {}).error(),
                       kSessionNotConnected));

  session_->Close();
  r = session_->Run("true", 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kSessionNotConnected));
}

TEST_F(RunTest, ConcurrentCommandsShareTheConnection) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; i++) {
    // Takes i by value because the loop changes it while threads run. Each thread writes its own
    // element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      auto r = session_->Run("echo n" + std::to_string(i), 20s);
      // Stores the error text on failure, so the comparison below prints why a command failed.
      got[i] = r ? *r : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], "n" + std::to_string(i) + "\n");
}

class RunStreamTest : public ConnectedTest {
 protected:
  // Collects lines under a mutex, because the callback may run on another thread while a test
  // polls Get. The function from Func points at this object, which must outlive the RunStream call
  // using it.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> Func() {
      return [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      };
    }
    std::vector<std::string> Get() {
      std::lock_guard lock(mu);
      // Returns a copy made under the lock, so the caller can inspect it while more lines arrive.
      return lines;
    }
  };
};

TEST_F(RunStreamTest, DeliversLinesOfBothStreams) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  Lines got;
  base::Status st = session_->RunStream(base::Context::Background(), "printf 'a\\r\\nb  \\n\\n  c'", got.Func());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"a", "b", "  c"}));

  Lines mixed;
  // The two streams have no fixed order between them; the 0.2 second sleep separates the writes so
  // the expected order holds.
  st = session_->RunStream(base::Context::Background(), "echo out; sleep 0.2; echo err >&2; exit 2", mixed.Func());
  ASSERT_FALSE(st);
  // Standard error has already been delivered as lines here, so the message is the exit status,
  // where Run would have given "err".
  EXPECT_EQ(st.error().message(), "exit status 2");
  EXPECT_EQ(mixed.Get(), (std::vector<std::string>{"out", "err"}));

  // Output without line breaks is held to one line's bound and cut there, as on this machine.
  Lines endless;
  st = session_->RunStream(base::Context::Background(), "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo end",
                           endless.Func());
  ASSERT_TRUE(st) << st.error().message();
  auto lines = endless.Get();
  ASSERT_EQ(lines.size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure prints the length instead of two huge strings.
  EXPECT_TRUE(lines[0] == std::string(kMaxStreamLine, 'x')) << lines[0].size();
  EXPECT_EQ(lines[1], "end");
}

TEST_F(RunStreamTest, CancelKillsAndReturnsTheContextError) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  const std::string sleep = UniqueSleep();
  base::Context ctx = base::Context::Background().WithCancel();
  Lines got;
  std::function<void(std::string_view)> record = got.Func();
  std::thread canceller([&] {
    // Cancels once "started" has come through, which shows the remote command is running, or after
    // about 5 seconds if it hasn't.
    for (int i = 0; i < 100 && got.Get().empty(); i++) std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  base::Status st = session_->RunStream(ctx, "echo started; " + sleep + "; echo never", record);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  // The absence of "never" shows that the whole command was stopped. Killing only the sleep would
  // have let the shell go on to the next echo.
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"started"}));
  EXPECT_TRUE(ProcessGone(sleep));
}

}  // namespace
}  // namespace quillo::sshconn
