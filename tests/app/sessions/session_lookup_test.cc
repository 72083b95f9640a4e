// The live-session lookup over a real SSH session (test sshd) and a real local shell.
#include "app/sessions/session_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "localshell/emit.h"
#include "sshconn/errors.h"
#include "sshconn/ssh_env.h"
#include "termstream/pieces.h"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using sshconn::testing::EventLog;
using sshconn::testing::TempDir;

// Local shells run plain sh: a login bash reads this machine's profile, which can stall for
// a minute. Set before main, while no thread can read the environment.
const bool kPlainShell = setenv("SHELL", "/bin/sh", 1) == 0;

class SessionLookupTest : public ::testing::Test {
 protected:
  // Ends the sessions while the event log they report to is still alive; log_ is declared first
  // and so also outlives both managers.
  void TearDown() override {
    local_.CloseAll();
    ssh_.DisconnectAll();
  }
  EventLog log_;
  sshconn::SessionManager ssh_;
  localshell::Manager local_;
};

TEST_F(SessionLookupTest, UnknownIdIsNotFound) {
  auto r = ResolveSession(ssh_, local_, "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sshconn::kSessionNotFound));
  // One error matches both sentinels, so callers that know only terminals and callers that know
  // only SSH sessions can each test for their own.
  EXPECT_TRUE(base::Is(r.error(), termstream::kTerminalNotFound));
  EXPECT_EQ(r.error().message(), "session not found");
}

TEST_F(SessionLookupTest, LocalShellIsFoundAsLocal) {
  // The output callback may run on another thread, so the string is shared under this lock.
  std::mutex mu;
  std::string out;
  auto shell = local_.Spawn(80, 24, [&](std::string_view name, const base::Json& payload) {
    if (name.ends_with(":output")) {
      std::lock_guard lock(mu);
      out += termstream::StreamBytes(payload);
    }
  });
  ASSERT_TRUE(shell) << shell.error().message();
  auto live = ResolveSession(ssh_, local_, (*shell)->id());
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ((*live)->kind(), termstream::TerminalKind::kLocal);
  EXPECT_EQ((*live)->id(), (*shell)->id());
  EXPECT_TRUE((*live)->Active());
  ASSERT_TRUE((*live)->Resize(100, 30));
  // The size prints as rows then columns, so Resize(100, 30) gives 30 100, which sed joins into
  // 30x100. The terminal's echo of the typed command does not contain that text, so a match proves
  // the shell ran it with the new size.
  ASSERT_TRUE((*live)->Write("stty size | sed 's/ /x/'\n"));
  bool seen = false;
  // Waits up to 5 s, 100 rounds of 50 ms, and sleeps without the lock so that the callback can
  // append.
  for (int i = 0; i < 100 && !seen; i++) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    seen = out.find("30x100") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(local_.Close((*shell)->id()));
  // The handle was resolved before the close, yet it must report the session's present state.
  EXPECT_FALSE((*live)->Active());
}

TEST_F(SessionLookupTest, ClosingALocalTerminalRemovesItOnceWithItsClosedEvent) {
  auto shell = local_.Prepare(80, 24, log_.Func());
  ASSERT_TRUE(shell) << shell.error().message();
  const std::string id = (*shell)->id();
  auto live = ResolveSession(ssh_, local_, id);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE((*live)->Close());
  // The entry must be gone as soon as Close returns, whereas the closed event is waited for.
  EXPECT_EQ(local_.Get(id), nullptr);
  EXPECT_TRUE(log_.WaitEvent("term:" + id + ":closed"));
  // A second close through the same handle reports not found and does not succeed silently.
  base::Status again = (*live)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), termstream::kTerminalNotFound));
}

TEST_F(SessionLookupTest, SshSessionComesFirstAndGoesThroughTheManager) {
  QUILLO_SSH_ENV(env);
  setenv("HOME", TempDir("home").c_str(), 1);
  // Under tofu, trust on first use, the unknown key of the test server is accepted and recorded in
  // this fresh file.
  ssh_.ConfigureHostKeys(TempDir("data") + "/known_hosts", "tofu");
  auto s = ssh_.PrepareSession(env.KeySpec(), 80, 24, log_.Func());
  // Preparing creates the session and its id; the connection is made only by Dial, which must
  // succeed before the session counts as active.
  ASSERT_TRUE(s);
  ASSERT_TRUE(ssh_.Dial((*s)->id()));
  auto live = ResolveSession(ssh_, local_, (*s)->id());
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ((*live)->kind(), termstream::TerminalKind::kSsh);
  EXPECT_TRUE((*live)->Active());
  ASSERT_TRUE((*live)->Resize(90, 20));
  ASSERT_TRUE((*live)->Write("stty size | sed 's/ /x/'\n"));
  EXPECT_TRUE(log_.WaitOutput((*s)->id(), "20x90"));

  ASSERT_TRUE(ssh_.Disconnect((*s)->id()));
  // The handle is still held after the disconnect, but its calls must fail with the manager's
  // not-found error, just as a fresh lookup does below.
  base::Status w = (*live)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), sshconn::kSessionNotFound));
  EXPECT_TRUE(base::Is((*live)->Resize(80, 24).error(), sshconn::kSessionNotFound));
  EXPECT_FALSE(ResolveSession(ssh_, local_, (*s)->id()));
}

}  // namespace
}  // namespace quillo::app
