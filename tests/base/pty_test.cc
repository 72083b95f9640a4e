/*
 * Starts programs on a pseudo-terminal and checks what arrives at the master side, along with
 * resizing, signals, start errors and cleanup. A terminal echoes input and turns each "\n" into
 * "\r\n", so the tests mostly search the output for a text instead of comparing all of it. Reading
 * goes through a helper with a time limit, so a silent child makes a test fail rather than hang.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child_state.h"

namespace quillo::base {
namespace {

using namespace std::chrono_literals;

PtyOptions Shell(const std::string& script) {
  PtyOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  // This is the child's whole environment, so PATH has to be given for the scripts to find their
  // programs.
  opts.env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  return opts;
}

// Reads until `want` appears or end of output, at most `limit`; returns all read.
std::string ReadUntil(Pty& pty, const std::string& want, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // ReadToEnd passes a zero byte as the wanted text, which its scripts never print, so the loop
  // then runs to the end of output or the limit. An empty string would be found at once.
  while (got.find(want) == std::string::npos) {
    // The time left is worked out afresh each round, so output that trickles in cannot stretch the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pty.master_fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = pty.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    // A chunk may hold more than the wanted text. The surplus is returned here and will not be
    // seen by the next call.
    got.append(buf, *n);
  }
  return got;
}

// Everything up to the end (EIO on the master once the child side closed).
std::string ReadToEnd(Pty& pty) { return ReadUntil(pty, std::string(1, '\0'), 10000ms); }

TEST(PtyTest, RunsAShellAndEndsWithItsExitCode) {
  auto pty = Pty::Start(Shell("echo hello; tty; exit 3"));
  ASSERT_TRUE(pty) << pty.error().message();
  std::string out = ReadToEnd(**pty);
  EXPECT_NE(out.find("hello\r\n"), std::string::npos) << out;  // a terminal's line discipline
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  char buf[16];
  auto at_end = (*pty)->Read(buf, sizeof buf);  // EIO after the child side closed reads as end
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);
  EXPECT_EQ((*pty)->Wait().Text(), "exit status 3");
  EXPECT_EQ((*pty)->Wait().code, 3);  // idempotent
}

TEST(PtyTest, ResizeShowsInSttySize) {
  // Each `read x` holds the script until the test writes a line, so a resize is in place before
  // the next size is printed. stty prints rows before columns: 100 columns and 30 rows show as "30
  // 100".
  PtyOptions opts = Shell("stty size; read x; stty size; read x; stty size");
  opts.cols = 100;
  opts.rows = 30;
  auto pty = Pty::Start(opts);
  ASSERT_TRUE(pty);
  Pty& p = **pty;
  // The first size must be seen before resizing, or the script could report the new one here.
  EXPECT_NE(ReadUntil(p, "30 100").find("30 100"), std::string::npos);

  ASSERT_TRUE(p.Resize(120, 40));
  ASSERT_TRUE(p.Write("go\n"));
  EXPECT_NE(ReadUntil(p, "40 120").find("40 120"), std::string::npos);

  // Non-positive sizes are ignored and change nothing.
  ASSERT_TRUE(p.Resize(0, 50));
  ASSERT_TRUE(p.Resize(90, -1));
  // The kernel is asked directly, which catches a bad resize even before the child prints again.
  winsize ws{};
  ASSERT_EQ(ioctl(p.master_fd(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 120);
  EXPECT_EQ(ws.ws_row, 40);
  ASSERT_TRUE(p.Write("go\n"));
  EXPECT_NE(ReadUntil(p, "40 120").find("40 120"), std::string::npos);
  EXPECT_EQ(p.Wait().code, 0);
}

TEST(PtyTest, EnvironmentFolderAndArgZero) {
  auto dir = std::filesystem::temp_directory_path() / ("quillo-pty-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The arguments in cmdline are separated by zero bytes, which tr turns into spaces so that they
  // can be searched as text.
  PtyOptions opts = Shell("echo \"foo=$FOO home=${HOME-unset}\"; pwd; tr '\\0' ' ' < /proc/$$/cmdline; echo");
  opts.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  opts.dir = dir.string();
  // Only the name the child sees as its first argument changes; the program that runs is still
  // /bin/sh.
  opts.arg0 = "quillo-shell";
  auto pty = Pty::Start(opts);
  ASSERT_TRUE(pty);
  std::string out = ReadToEnd(**pty);
  EXPECT_NE(out.find("foo=bar home=unset\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::filesystem::canonical(dir).string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quillo-shell -c "), std::string::npos) << out;
  EXPECT_EQ((*pty)->Wait().code, 0);
  std::filesystem::remove_all(dir);
}

TEST(PtyTest, ChildStartsCleanWithoutOurDescriptorsOrSignalState) {
  // Both children have to start while the dirty state is in force, so it is released only after
  // the second Start.
  std::optional<testing::DirtyChildState> dirty(std::in_place);
  auto listing = Pty::Start(Shell("ls /proc/$$/fd"));
  // grep straight from exec, so no shell resets the state on its own.
  PtyOptions status_opts;
  status_opts.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  auto status = Pty::Start(status_opts);
  dirty.reset();
  ASSERT_TRUE(listing);
  ASSERT_TRUE(status);
  // Close-on-exec on the master keeps it from leaking into programs started later.
  EXPECT_TRUE(fcntl((*listing)->master_fd(), F_GETFD) & FD_CLOEXEC);

  std::string sig = ReadToEnd(**status);
  // The terminal added carriage returns that the expected text does not have.
  sig.erase(std::remove(sig.begin(), sig.end(), '\r'), sig.end());
  EXPECT_EQ(sig, testing::kCleanSignalState);
  std::istringstream in(ReadToEnd(**listing));
  std::set<std::string> fds;
  for (std::string fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ((*listing)->Wait().code, 0);
  EXPECT_EQ((*status)->Wait().code, 0);
}

TEST(PtyTest, WriteReachesTheChildAndSignalEndsIt) {
  PtyOptions opts;
  opts.argv = {"cat"};
  opts.env = {"PATH=/usr/bin:/bin"};
  auto pty = Pty::Start(opts);
  ASSERT_TRUE(pty);
  ASSERT_TRUE((*pty)->Write("ping\n"));
  EXPECT_NE(ReadUntil(**pty, "ping\r\nping\r\n").find("ping\r\nping\r\n"), std::string::npos);  // echo + cat
  // cat has seen no end of input, so it must still be running here.
  EXPECT_FALSE((*pty)->TryWait().has_value());
  ASSERT_TRUE((*pty)->Signal(SIGKILL));
  EXPECT_EQ((*pty)->Wait().Text(), "signal: killed");
  EXPECT_FALSE((*pty)->Signal(SIGKILL));  // reaped: refused
  (*pty)->Close();
  // A closed Pty gives an error, unlike a child that has ended, where Read succeeds with 0 bytes.
  char buf[8];
  EXPECT_FALSE((*pty)->Read(buf, sizeof buf));
  EXPECT_FALSE((*pty)->Write("x"));
}

TEST(PtyTest, StartFailures) {
  PtyOptions missing;
  missing.argv = {"/nonexistent/prog"};
  auto a = Pty::Start(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "fork/exec /nonexistent/prog: no such file or directory");

  PtyOptions bad_dir = Shell("true");
  bad_dir.dir = "/nonexistent-dir";
  auto b = Pty::Start(bad_dir);
  // A missing folder is reported by Start itself, not through the exit status of a child.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "chdir /nonexistent-dir: no such file or directory");

  PtyOptions not_on_path;
  not_on_path.argv = {"quillo-no-such-program"};
  EXPECT_FALSE(Pty::Start(not_on_path));
}

TEST(PtyTest, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    // Closing the master hangs up the terminal, which normally ends the shell with SIGHUP. This
    // script and its sleep ignore that signal, so the destructor has to kill them itself.
    auto pty = Pty::Start(Shell("trap '' HUP; sleep 100"));
    ASSERT_TRUE(pty);
    pid = (*pty)->pid();
  }
  // A zombie would still answer signal 0, so failure means the shell was reaped too.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace quillo::base
