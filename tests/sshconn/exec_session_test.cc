// Exec sessions on their own pty channels against the real test sshd.
#include "sshconn/exec_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connected_fixture.h"
#include "sshconn/errors.h"
#include "termstream/flow.h"
#include "testing/output_meter.h"
#include "testing/wait.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::ConnectedTest;

class ExecSessionTest : public ConnectedTest {
 protected:
  std::string Output(const ExecSession& e) const { return log_.Decoded("exec:" + e.id() + ":output"); }
  bool WaitOutput(const ExecSession& e, const std::string& needle) const {
    // Generous: the suite runs beside heavy tests, and only a failure waits it out.
    return log_.WaitFor([&] { return Output(e).find(needle) != std::string::npos; }, 30s);
  }
  std::string ExitEvent(const ExecSession& e) const { return "exec:" + e.id() + ":exit"; }
  const std::shared_ptr<termstream::FlowTable> flows_ = std::make_shared<termstream::FlowTable>();
  ExecManager execs_{flows_};
};

TEST_F(ExecSessionTest, CommandOutputInputAndExit) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto e = execs_.Open(*session_, "read line; echo got-$line; exit 3", 80, 24, log_.Func());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->parent_id(), session_->id());
  EXPECT_EQ((*e)->title(), "read line; echo got-$line; exit 3");
  EXPECT_EQ(execs_.Get((*e)->id()), *e);
  ASSERT_TRUE((*e)->Write("hello\n"));
  ASSERT_TRUE(log_.WaitEvent(ExitEvent(**e)));
  EXPECT_NE(Output(**e).find("got-hello"), std::string::npos);

  // Output before the end, one exit event with the session's payload form.
  auto events = log_.Events();
  int exits = 0;
  bool output_after_exit = false;
  for (const auto& ev : events) {
    if (ev.name == ExitEvent(**e)) {
      exits++;
      EXPECT_EQ(ev.payload["code"], 3);
      EXPECT_EQ(ev.payload["message"], "exit status 3");
    } else if (exits > 0 && ev.name == "exec:" + (*e)->id() + ":output") {
      output_after_exit = true;
    }
  }
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(output_after_exit);

  EXPECT_EQ(execs_.Get((*e)->id()), nullptr);  // the ended one left the registry
  base::Status w = (*e)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), kSessionClosed));
  EXPECT_TRUE((*e)->Resize(100, 40));
}

// A dock view that draws slower than the server sends: the channel is no longer drained at
// the high mark, and the command's last output and exit wait for the view.
TEST_F(ExecSessionTest, FloodStopsAtTheMarkUntilTheViewCatchesUp) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  quillo::testing::OutputMeter meter(flows_);
  auto e = execs_.Open(*session_, "head -c 8000000 /dev/zero | tr '\\0' y; echo; echo LAST-$((6*7))", 80, 24,
                       meter.Sink());
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_TRUE(meter.WaitStalled(500ms, 30s)) << "output never stopped";
  // The high mark, plus what was on its way when reading stopped (about one SSH window).
  EXPECT_GE(meter.total(), termstream::OutputFlow::kHighMark);
  EXPECT_LT(meter.total(), 6u << 20);
  EXPECT_FALSE(meter.exited()) << "the exit overtook held output";
  ASSERT_TRUE(meter.AckUntilExit((*e)->id(), 30s));
  EXPECT_NE(meter.tail().find("LAST-42"), std::string::npos);
  EXPECT_GT(meter.total(), 8000000u);
}

TEST_F(ExecSessionTest, ShellResizeReachesThePty) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto e = execs_.OpenShell(*session_, 0, -1, log_.Func());  // non-positive: 80 by 24
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->title(), "");
  ASSERT_TRUE((*e)->Write("stty size | sed 's/ /x/'\n"));
  ASSERT_TRUE(WaitOutput(**e, "24x80")) << Output(**e);
  ASSERT_TRUE((*e)->Resize(132, 41));
  EXPECT_TRUE((*e)->Resize(0, 10));  // ignored
  ASSERT_TRUE((*e)->Write("stty size | sed 's/ /x/'\n"));
  ASSERT_TRUE(WaitOutput(**e, "41x132")) << Output(**e);
  ASSERT_TRUE((*e)->Write("exit 0\n"));
  ASSERT_TRUE(log_.WaitEvent(ExitEvent(**e)));
}

TEST_F(ExecSessionTest, CloseSendsNoExitEventAndIsIdempotent) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto e = execs_.Open(*session_, "echo ready; sleep 30", 80, 24, log_.Func());
  ASSERT_TRUE(e);
  ASSERT_TRUE(WaitOutput(**e, "ready"));
  ASSERT_TRUE(execs_.Close((*e)->id()));
  (*e)->Close();
  EXPECT_TRUE((*e)->Finalized());
  base::Status again = execs_.Close((*e)->id());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kSessionNotFound));
  base::Status w = (*e)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "session is closed");

  // CloseAll takes the others; none of them announces an exit.
  auto a = execs_.OpenShell(*session_, 80, 24, log_.Func());
  auto b = execs_.Open(*session_, "sleep 30", 80, 24, log_.Func());
  ASSERT_TRUE(a && b);
  execs_.CloseAll();
  EXPECT_EQ(execs_.Get((*a)->id()), nullptr);
  EXPECT_TRUE((*b)->Finalized());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_.Count(ExitEvent(**e)), 0);
  EXPECT_EQ(log_.Count(ExitEvent(**a)), 0);
  EXPECT_EQ(log_.Count(ExitEvent(**b)), 0);
}

TEST_F(ExecSessionTest, ParentConnectionEndingEndsIt) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto e = execs_.Open(*session_, "sleep 30", 80, 24, log_.Func());
  ASSERT_TRUE(e);
  session_->Close();
  ASSERT_TRUE(log_.WaitEvent(ExitEvent(**e)));
  EXPECT_EQ(execs_.Get((*e)->id()), nullptr);

  auto late = execs_.OpenShell(*session_, 80, 24, log_.Func());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), kSessionNotConnected));
}

// A command that never reads its input lets the channel's window fill: a write then waits,
// and a cancel ends that wait at once, saying how much went out.
TEST_F(ExecSessionTest, AWriteNobodyReadsEndsOnCancel) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto ch = session_->Client()->OpenSession({[](std::string_view, bool) {}, {}, [](const ChannelEnd&) {}});
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->RequestExec("exec sleep 20"));
  const std::string data(64 << 20, 'w');
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> ended{false};
  base::Status st = base::Ok();
  std::size_t sent = 0;
  std::thread writer([&] {
    st = (*ch)->Write(data, ctx, sent);
    ended = true;
  });
  EXPECT_FALSE(quillo::testing::WaitFor([&] { return ended.load(); }, 300ms, 5ms));
  ctx.Cancel();
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return ended.load(); }, 1s, 5ms));
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().message();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data.size());
  (*ch)->Close();
}

}  // namespace
}  // namespace quillo::sshconn
