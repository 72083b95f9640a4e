/*
 * Runs real shells and standard programs to check how children are started, fed, read, signalled
 * and reaped. RunProcess covers a whole run and returns output and exit state together, while
 * tests that need control midway use Process::Spawn and read its descriptors themselves. Small
 * builders make the options, and helpers poll /proc so that a test waits for a process to appear
 * or end instead of trusting a fixed delay. The line-reading functions are tested at the end on
 * child output and on hand-fed pieces.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/child_state.h"

namespace quillo::base {
namespace {

using namespace std::chrono_literals;

// The script's `$$` is the pid of this shell, which is how scripts below signal or inspect
// themselves.
SpawnOptions Sh(const std::string& script) {
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  return opts;
}

SpawnOptions Argv(std::vector<std::string> argv, bool stdin_pipe = false) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.stdin_pipe = stdin_pipe;
  return opts;
}

RunOptions Input(std::string input) {
  RunOptions opts;
  opts.input = std::move(input);
  return opts;
}

RunOptions Limits(std::size_t max_bytes, std::chrono::milliseconds grace, std::chrono::milliseconds drain_grace) {
  RunOptions opts;
  opts.max_bytes = max_bytes;
  opts.grace = grace;
  opts.drain_grace = drain_grace;
  return opts;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True once `pid` is gone or a zombie nobody has reaped yet (it can no longer run).
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The stat file exists as long as the process has an entry, zombies included, so failing to open
  // it means the process is gone.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // `)` or spaces, so only the last `)` is a reliable anchor. In "42 (a) b) Z 1" the letter is two
  // characters after it. A line without any `)` means the process vanished between open and read.
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the limit counts a process that ended during the last sleep.
  return ProcessEnded(pid);
}

// A `sleep` argument no other process on the machine uses, to find that sleep in /proc.
std::string UniqueSleep() {
  static int n = 0;
  // With pid 1234 the second call gives "30.12342". The digits only extend the fraction, so a
  // sleep left behind by a failed test ends by itself within 31 seconds.
  return "30." + std::to_string(getpid()) + std::to_string(++n);
}

// A process's command line; empty once it has ended, which can happen while it is read
// (a stream would throw then).
std::string CmdLine(const std::filesystem::path& proc_dir) {
  int fd = open((proc_dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // A negative count means the read failed, so a partly read command line is thrown away rather
  // than compared.
  return n < 0 ? "" : out;
}

// Waits until a `sleep ARG` process runs, so a signal cannot arrive before it exists.
bool SleeperRuns(const std::string& arg) {
  // The kernel ends each argument with a zero byte, added here as a character because a string
  // literal would stop at it. Comparing the entire command line keeps the shell from matching,
  // although its script contains the same words, and a match proves that the sleep has already
  // been executed.
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    // The error code keeps a failed directory step from throwing. It ends only this scan, and the
    // outer loop starts another until five seconds are over.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      // Entries that are not processes have no cmdline beneath them and yield an empty string,
      // which never equals the wanted one.
      if (CmdLine(it->path()) == want) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ProcessTest, ExitStatusAndSignalTexts) {
  // A normal exit has signal 0. A death by signal has code -1, so the two cannot be confused even
  // for exit status 0.
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto run = RunProcess(Context::Background(), Sh(c.script));
    ASSERT_TRUE(run) << c.script << ": " << run.error().message();
    EXPECT_EQ(run->exit.code, c.code) << c.script;
    EXPECT_EQ(run->exit.signal, c.signal) << c.script;
    EXPECT_EQ(run->exit.Text(), c.text) << c.script;
  }
}

TEST(ProcessTest, StandardErrorApartOrMerged) {
  auto apart = RunProcess(Context::Background(), Sh("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->out, "out\nout2\n");
  EXPECT_EQ(apart->err, "err\n");
  EXPECT_FALSE(apart->truncated);

  SpawnOptions merged = Sh("echo out; echo err >&2; echo out2");
  // With both streams in one pipe the lines keep the order in which they were written, which two
  // separate pipes cannot show.
  merged.merge_stderr = true;
  auto both = RunProcess(Context::Background(), merged);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, "out\nerr\nout2\n");
  EXPECT_EQ(both->err, "");
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("quillo-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // `${HOME-unset}` prints "unset" only if HOME does not exist at all, which shows that env
  // replaces the inherited environment instead of adding to it.
  SpawnOptions opts = Sh("echo \"$FOO\"; echo \"${HOME-unset}\"; pwd");
  opts.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  opts.dir = dir.string();
  auto run = RunProcess(Context::Background(), opts);
  ASSERT_TRUE(run);
  // The temp folder may be reached through a symbolic link, so the expected path is the resolved
  // one.
  EXPECT_EQ(run->out, "bar baz\nunset\n" + std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);

  // Without env the child inherits ours.
  auto inherited = RunProcess(Context::Background(), Sh("echo \"$PATH\""));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, std::string(std::getenv("PATH")) + "\n");
}

TEST(ProcessTest, StartFailures) {
  // A bare name is searched for on PATH, while a name with a slash is tried as it stands. The two
  // failures therefore carry different messages.
  auto missing = Process::Spawn(Argv({"quillo-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"quillo-no-such-program\": executable file not found in $PATH");

  auto bad_path = Process::Spawn(Argv({"/nonexistent/prog"}));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  SpawnOptions bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-dir";
  // The shell itself exists, so the folder is the only thing that can fail, and it must surface as
  // a start error rather than as an exit status.
  auto in_bad_dir = RunProcess(Context::Background(), bad_dir);
  ASSERT_FALSE(in_bad_dir);
  EXPECT_EQ(in_bad_dir.error().message(), "chdir /nonexistent-dir: no such file or directory");

  auto empty = Process::Spawn({});
  EXPECT_FALSE(empty);
}

TEST(ProcessTest, LookPathFindsProgramsOnPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));
  // A name with a slash comes back unchanged instead of being searched for.
  EXPECT_EQ(*LookPath("./relative/name"), "./relative/name");
}

TEST(ProcessTest, InputWrittenWhileOutputIsRead) {
  // More than a pipe holds in both directions: a run that wrote all input before reading
  // would deadlock with cat.
  std::string input;
  // This makes 538,890 bytes, against the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  auto run = RunProcess(Context::Background(), Argv({"cat"}), Input(input));
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->truncated);
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->out == input);  // no gtest diff of half a megabyte

  // A child that never reads its input must not take us down with SIGPIPE.
  auto ignored = RunProcess(Context::Background(), Sh("exit 0"), Input(std::string(1 << 20, 'x')));
  // Input the child left unread does not turn the run into an error; its own exit status is still
  // reported.
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit.code, 0);
}

TEST(ProcessTest, OutputPastCapIsDrainedAndMarked) {
  // head blocks (or dies of SIGPIPE) unless everything past the cap is still read.
  auto run = RunProcess(Context::Background(), Sh("head -c 3000000 /dev/zero; echo done >&2"), Limits(1000, 5000ms, 200ms));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit.Text(), "exit status 0");
  // Exactly the cap is kept of the 3,000,000 bytes, and the short standard error text is
  // unaffected.
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_TRUE(run->truncated);
  EXPECT_EQ(run->err, "done\n");
}

TEST(ProcessTest, GrandchildHoldingThePipeDoesNotHangTheRun) {
  auto start = Clock::now();
  // The shell exits at once, but the background sleep inherited its standard output. End of file
  // would come only after 100 seconds, so the run has to stop reading without it.
  auto run = RunProcess(Context::Background(), Sh("sleep 100 & echo $!; echo bye"), Limits(1 << 20, 5000ms, 200ms));
  double took = SecondsSince(start);
  ASSERT_TRUE(run);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(run->exit.code, 0);
  std::istringstream lines(run->out);
  // The first line is `$!`, the pid of the sleep, and the second is the echoed word.
  pid_t grandchild = 0;
  std::string bye;
  lines >> grandchild >> bye;
  EXPECT_EQ(bye, "bye");
  ASSERT_GT(grandchild, 0);
  // The sleep may outlive the run, so the test ends it itself.
  kill(grandchild, SIGKILL);
}

TEST(ProcessTest, CancelSendsInterruptThenKillAfterGrace) {
  struct Case {
    std::string script;  // runs `sleep ARG`
    bool ignores_interrupt;
  } cases[] = {
      {"sleep ARG", false},
      {"trap '' INT; sleep ARG; exit 0", true},
  };
  for (const auto& c : cases) {
    std::string arg = UniqueSleep();
    std::string script = c.script;
    script.replace(script.find("ARG"), 3, arg);
    Context ctx = Context::Background().WithCancel();
    Clock::time_point cancelled_at{};
    // RunProcess blocks this thread, so the cancel comes from another. Waiting for the sleep also
    // ensures that the shell has already executed its trap, since the trap comes first in the
    // script.
    std::thread canceller([&] {
      EXPECT_TRUE(SleeperRuns(arg));
      cancelled_at = Clock::now();
      ctx.Cancel();
    });
    auto run = RunProcess(ctx, Sh(script), Limits(1 << 20, 1000ms, 200ms));
    // Joining first makes it safe to read cancelled_at, which the other thread writes.
    canceller.join();
    double took = SecondsSince(cancelled_at);
    ASSERT_FALSE(run) << script;
    EXPECT_TRUE(Is(run.error(), kCanceled)) << run.error().message();
    EXPECT_EQ(run.error().message(), "context canceled");
    // An ignored signal stays ignored across exec, so in the trap case neither the shell nor its
    // sleep reacts to the interrupt. Only the kill after the 1000 ms grace ends them, and the 0.95
    // and 0.9 second bounds tell the two cases apart.
    if (c.ignores_interrupt) {
      EXPECT_GE(took, 0.95) << script;  // killed only after the grace
    } else {
      EXPECT_LT(took, 0.9) << script;
    }
    EXPECT_LT(took, 5.0) << script;
  }

  // A deadline ends the run the same way, and an already-done context starts nothing.
  auto timed = RunProcess(Context::Background().WithTimeout(100ms), Sh("sleep 30"), Limits(1 << 20, 100ms, 200ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), kDeadlineExceeded));
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto never = RunProcess(done, Sh("echo should not run"));
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), kCanceled));
}

// Reads one line from the child's standard output (bounded by the child's own timing).
std::string FirstLine(Process& proc) {
  std::string line;
  // Reading single bytes leaves everything after the newline in the pipe.
  char c;
  while (read(proc.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ProcessTest, SignalsReachTheWholeGroup) {
  // `wait` keeps the shell alive after it prints the pid of the sleep, so both are running when
  // the signal is sent.
  auto proc = Process::Spawn(Sh("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(proc);
  pid_t grandchild = std::stoi(FirstLine(**proc));
  ASSERT_FALSE(ProcessEnded(grandchild));
  // The child leads its own process group, whose id equals its pid. The sleep inherits that group,
  // which lets one signal reach both.
  EXPECT_EQ(getpgid(grandchild), (*proc)->pid());
  ASSERT_TRUE((*proc)->Signal(SIGTERM));
  EXPECT_EQ((*proc)->Wait().Text(), "signal: terminated");
  // The sleep is not our child, so Wait says nothing about it and its end has to be polled for.
  EXPECT_TRUE(EndsWithin(grandchild, 5000ms));
  // Reaped: the pid may be reused, so no more signals.
  EXPECT_FALSE((*proc)->Signal(SIGTERM));
  EXPECT_EQ((*proc)->Wait().Text(), "signal: terminated");  // idempotent
}

TEST(ProcessTest, TerminateEscalatesToKill) {
  struct Case {
    std::string script;  // runs `sleep ARG`
    std::string text;
  } cases[] = {
      {"sleep ARG", "signal: interrupt"},
      {"trap '' INT; sleep ARG; exit 0", "signal: killed"},
  };
  for (const auto& c : cases) {
    std::string arg = UniqueSleep();
    std::string script = c.script;
    script.replace(script.find("ARG"), 3, arg);
    auto proc = Process::Spawn(Sh(script));
    ASSERT_TRUE(proc);
    // An interrupt sent before the trap is set would end the shell early and make the second case
    // report the wrong signal.
    ASSERT_TRUE(SleeperRuns(arg));
    EXPECT_FALSE((*proc)->TryWait().has_value());
    auto start = Clock::now();
    (*proc)->Terminate(300ms);
    EXPECT_LT(SecondsSince(start), 5.0);
    // Wait still reports how the child ended after Terminate has returned, so the status is not
    // lost.
    EXPECT_EQ((*proc)->Wait().Text(), c.text) << script;
  }
}

TEST(ProcessTest, DestructorKillsAndReapsTheGroup) {
  // The pid is copied out because the Process is gone when it is checked. Signal 0 delivers
  // nothing and only asks whether the pid exists. A zombie still does, so a failing kill shows
  // that the destructor also reaped the child.
  pid_t child = 0;
  {
    auto proc = Process::Spawn(Sh("sleep 100"));
    ASSERT_TRUE(proc);
    child = (*proc)->pid();
  }
  // Reaped by us: no zombie left, the pid is gone.
  EXPECT_NE(kill(child, 0), 0);
}

TEST(ProcessTest, ChildStartsCleanWithoutOurDescriptorsOrSignalState) {
  // The dirty state must be in force while the children start, so it is released only after both
  // runs.
  std::optional<testing::DirtyChildState> dirty(std::in_place);
  auto other = Process::Spawn(Argv({"cat"}, true));  // another child's pipes alive meanwhile
  ASSERT_TRUE(other);
  auto listing = RunProcess(Context::Background(), Sh("ls /proc/$$/fd"), Input("x"));
  // grep is executed directly, so /proc/self/status shows the signal state exactly as the spawned
  // program received it.
  auto status = RunProcess(Context::Background(), Argv({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  dirty.reset();
  ASSERT_TRUE(listing);
  std::set<std::string> fds;
  std::istringstream in(listing->out);
  for (std::string fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listing->out;
  ASSERT_TRUE(status);
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored; no program can
  // use those, so only the others count.
  std::string out = status->out;
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  // The label is 8 characters long and 16 hex digits follow it. Signal N is bit N-1, so signals 32
  // and 33 are bits 31 and 32, which is 3 shifted left by 31.
  std::uint64_t ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16) & ~(std::uint64_t{3} << 31);
  EXPECT_EQ(out.substr(0, ign), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(ignored, 0u) << out;
}

TEST(ProcessTest, ReadLinesCutsLongLinesAndKeepsDraining) {
  // The cases fix these rules: a carriage return before the newline is dropped and does not count
  // towards the limit, so "abcd\r" fits a limit of 4. Empty lines are delivered, and so is a last
  // line without a newline.
  struct Case {
    std::string script;
    std::size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\nb\\r\\nc'", 100, {"a", "b", "c"}},
      {"printf '\\n\\nx\\n'", 100, {"", "", "x"}},
      {"printf 'abcdefghij\\nshort\\n'", 4, {"abcd", "shor"}},
      {"printf 'abcd\\r\\nabc\\r\\n'", 4, {"abcd", "abc"}},
      // Far longer than one read: the rest of the line is dropped, the next line kept.
      {"head -c 1000000 /dev/zero | tr '\\0' x; echo; echo next", 10, {"xxxxxxxxxx", "next"}},
  };
  for (const auto& c : cases) {
    auto proc = Process::Spawn(Sh(c.script));
    ASSERT_TRUE(proc);
    std::vector<std::string> got;
    // Output is read to its end before Wait, since a child blocked on a full pipe would never
    // exit.
    auto st = ReadLines((*proc)->stdout_fd(), c.max_line, [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, c.lines) << c.script;
    EXPECT_EQ((*proc)->Wait().code, 0) << c.script;
  }
}

TEST(ProcessTest, LineSplitterTellsCutLines) {
  std::vector<std::pair<std::string, bool>> got;
  LineSplitter lines(4, [&](std::string_view l, bool cut) { got.emplace_back(l, cut); });
  // The pieces split both a line and a line ending. "ab" and "cdef" join into a line cut to
  // "abcd", and the "\r" closing the second piece is dropped once the third begins with "\n".
  for (std::string_view piece : {"ab", "cdef\nxy\r", "\nlast"}) lines.Feed(piece);
  // "last" has no newline, so only Finish can deliver it.
  lines.Finish();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"abcd", true}, {"xy", false}, {"last", false}}));
}

TEST(ProcessTest, WriteStdinReachesTheChildAndFailsOnceItIsGone) {
  // The shell reads a single line and exits, so output ends without standard input being closed
  // first.
  auto proc = Process::Spawn({.argv = {"/bin/sh", "-c", "read line; echo \"got $line\""}, .env = std::nullopt, .dir = "",
                              .merge_stderr = false, .stdin_pipe = true});
  ASSERT_TRUE(proc);
  ASSERT_TRUE((*proc)->WriteStdin("hello\n"));
  std::vector<std::string> out;
  ASSERT_TRUE(ReadLines((*proc)->stdout_fd(), 100, [&](std::string_view l) { out.emplace_back(l); }));
  EXPECT_EQ(out, std::vector<std::string>{"got hello"});
  (*proc)->Wait();
  // No reader is left on the pipe, so the write must come back as an error instead of raising
  // SIGPIPE in the test.
  auto st = (*proc)->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write |1: broken pipe");
}

}  // namespace
}  // namespace quillo::base
