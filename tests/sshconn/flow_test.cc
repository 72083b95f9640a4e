// An SSH terminal whose page draws slower than the server sends, against the real sshd:
// reading stops at the high mark, keystrokes still pass, and held output arrives whole and
// before the shell's end once the page catches up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "sshconn/manager.h"
#include "ssh_env.h"
#include "termstream/flow.h"
#include "testing/output_meter.h"
#include "testing/wait.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using quillo::testing::OutputMeter;
using testing::TempDir;

class SessionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", TempDir("home").c_str(), 1); }
  // A connected session whose shell echoes nothing; its events go to `meter`.
  std::shared_ptr<Session> Open(const testing::SshEnv& env, OutputMeter& meter) {
    SessionOptions options;
    options.flows = flows_;
    manager_ = std::make_unique<SessionManager>(nullptr, options);
    manager_->ConfigureHostKeys(TempDir("data") + "/known_hosts", "tofu");
    auto s = manager_->PrepareSession(env.PasswordSpec(), 80, 24, meter.Sink());
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    base::Status st = manager_->Dial((*s)->id());
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE((*s)->Write("stty -echo; echo READY-$((40+2))\n"));
    EXPECT_TRUE(meter.AckUntil((*s)->id(), "READY-42", 20s));
    return *s;
  }
  const std::shared_ptr<termstream::FlowTable> flows_ = std::make_shared<termstream::FlowTable>();
  std::unique_ptr<OutputMeter> meter_;  // before the manager: it outlives the sessions' events
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionFlowTest, FloodStopsAtTheMarkAndCtrlCPassesAtOnce) {
  QUILLO_SSH_ENV(env);
  meter_ = std::make_unique<OutputMeter>(flows_);
  OutputMeter& meter = *meter_;
  auto s = Open(env, meter);
  ASSERT_NE(s, nullptr);
  const std::size_t before = meter.total();
  ASSERT_TRUE(s->Write("yes 0123456789abcdefghijklmnopqrstuvwxyz\n"));
  ASSERT_TRUE(meter.WaitStalled(500ms, 30s)) << "output never stopped";
  // The high mark, plus what was already on its way when reading stopped (about one SSH
  // window); `yes` alone would have sent hundreds of megabytes by now.
  const std::size_t held = meter.total() - before;
  EXPECT_GE(held, termstream::OutputFlow::kHighMark);
  EXPECT_LT(held, 6u << 20);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->Write("\x03"));
  ASSERT_TRUE(s->Write("echo BACK-$((6*7))\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "input waited for the output";
  const std::size_t at_interrupt = meter.total();
  ASSERT_TRUE(meter.AckUntil(s->id(), "BACK-42", 30s));
  // Only what the server had sent before the interrupt stood between it and the prompt.
  EXPECT_LT(meter.total() - at_interrupt, 8u << 20);
}

// A page that keeps drawing, only slower than the server sends: reading stops and goes on
// many times over, and what waits in front of a Ctrl+C stays a few windows, however long
// the flood has run.
TEST_F(SessionFlowTest, SlowPageKeepsTheBacklogBounded) {
  QUILLO_SSH_ENV(env);
  meter_ = std::make_unique<OutputMeter>(flows_);
  OutputMeter& meter = *meter_;
  auto s = Open(env, meter);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write("yes 0123456789abcdefghijklmnopqrstuvwxyz\n"));
  // At least 4 s, and until reading has gone on several times over (a loaded machine's
  // `yes` may take longer to send that much).
  const auto start = std::chrono::steady_clock::now();
  const std::size_t enough = 4u * termstream::OutputFlow::kHighMark;
  while (std::chrono::steady_clock::now() - start < 4s ||
         (meter.total() <= enough && std::chrono::steady_clock::now() - start < 30s)) {
    std::this_thread::sleep_for(100ms);
    meter.AckAll(s->id());
  }
  ASSERT_GT(meter.total(), enough) << "reading never went on";
  ASSERT_TRUE(s->Write("\x03"));
  ASSERT_TRUE(s->Write("echo BACK-$((6*7))\n"));
  const std::size_t at_interrupt = meter.total();
  ASSERT_TRUE(meter.AckUntil(s->id(), "BACK-42", 60s));
  EXPECT_LT(meter.total() - at_interrupt, 6u << 20);
}

TEST_F(SessionFlowTest, HeldOutputArrivesWholeAndBeforeTheEnd) {
  QUILLO_SSH_ENV(env);
  meter_ = std::make_unique<OutputMeter>(flows_, /*keep_all=*/true);
  OutputMeter& meter = *meter_;
  auto s = Open(env, meter);
  ASSERT_NE(s, nullptr);
  // Ends the shell while most of its output is still held back.
  ASSERT_TRUE(s->Write("seq 1 1000000; exit 3\n"));
  ASSERT_TRUE(meter.WaitStalled(500ms, 30s));
  EXPECT_FALSE(meter.exited()) << "the end overtook held output";

  // A page that went away gives its terminals back their pace.
  const std::size_t stalled = meter.total();
  flows_->ReleaseAll();
  // Bounded by time, not by a quiet spell: a loaded machine may take longer than one to resume.
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return meter.total() > stalled; }, 30s)) << "released output never came";
  ASSERT_TRUE(meter.AckUntilExit(s->id(), 60s));
  std::string expected;
  for (int i = 1; i <= 1000000; i++) expected += std::to_string(i) + "\r\n";
  EXPECT_NE(meter.tail().find(expected), std::string::npos) << "lost or reordered output";
}

}  // namespace
}  // namespace quillo::sshconn
