/*
 * Checks background jobs: how they start, give out their output, get killed and settle. Writer
 * builds the work for most jobs, and a shared Probe lets the test hold a job open and know when
 * its text is written, which replaces guesses about thread timing. Output hands over each piece of
 * text once and then adds a status line, so the order of the reads in a test decides what each
 * later read returns. The last test reaches the same manager through the registered tools.
 */
#include "harness/tools/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace qb = quillo::base;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Call;

const qb::Context kBg = qb::Context::Background();

// What a test work function reports and waits for.
struct Probe {
  // Atomic because the job and the test may run on different threads: the work sets wrote, the
  // test sets release.
  std::atomic<bool> wrote{false};
  std::atomic<bool> release{false};
  // Waits (bounded) until the work has written its text.
  void AwaitWrite() const {
    // Gives up after about 1000 * 5 ms = 5 seconds, so a job that does not start fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && !wrote; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(wrote);
  }
};

// Work that writes `text`, then waits for `release` or the end of its context. Without a
// probe it returns at once.
JobManager::Work Writer(std::string text, std::shared_ptr<Probe> probe = nullptr, qb::Status result = qb::Ok()) {
  // Captures by value, so the work holds its own share of the probe and may go on after the test
  // has let go of it.
  return [=](const qb::Context& ctx, const JobManager::OutputFn& out) -> qb::Status {
    if (!text.empty()) out(text);
    if (probe == nullptr) return result;
    // Set after the text has been handed over; the other way round, a test could read before the
    // output was there.
    probe->wrote = true;
    while (!probe->release && !ctx.Done()) std::this_thread::sleep_for(milliseconds(5));
    // Cancellation wins over release, so a killed job ends with this error even if both are set.
    if (ctx.Done()) return qb::Fail("context canceled");
    return result;
  };
}

TEST(JobManagerTest, StreamJobsAreReadOnceAndSettle) {
  JobManager m;
  EXPECT_EQ(m.List(), "no background jobs");
  auto probe = std::make_shared<Probe>();
  std::string id = m.StartStream("stream", "first", Writer("a\n", probe, qb::Fail("exit status 2")));
  EXPECT_EQ(id, "job_1");
  EXPECT_EQ(m.ActiveCount(), 1);
  probe->AwaitWrite();

  // A wait that runs out returns what arrived and the running status.
  auto t0 = steady_clock::now();
  qb::Result<std::string> r1 = m.Output(kBg, id, true, milliseconds(100));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(100));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));
  EXPECT_EQ(*r1, "a\n[status: running]");
  probe->release = true;
  // The text was taken by the read above and does not come back. The error and status lines do, on
  // every later read. A failed job settles as "done", with the error shown beside it.
  EXPECT_EQ(*m.Output(kBg, id, true, milliseconds(5000)), "\n[error: exit status 2]\n[status: done]");
  EXPECT_EQ(*m.Output(kBg, id, false, milliseconds(0)), "\n[error: exit status 2]\n[status: done]");
  EXPECT_EQ(m.ActiveCount(), 0);

  EXPECT_EQ(m.Output(kBg, "job_9", false, milliseconds(0)).error().message(),
            "unknown job \"job_9\"; use job_list to see your jobs");
  EXPECT_EQ(m.Kill("job_9", "").error().message(), "unknown job \"job_9\"");
}

TEST(JobManagerTest, KillRecordsTheReasonAndNumbersContinue) {
  JobManager m;
  auto probe = std::make_shared<Probe>();
  std::string a = m.StartStream("stream", "sleeper", Writer("a", probe));
  probe->AwaitWrite();
  ASSERT_TRUE(m.Kill(a, "stop"));
  // Reads without waiting: the job counts as killed at once, whether or not its work has returned
  // yet.
  EXPECT_EQ(*m.Output(kBg, a, false, milliseconds(0)), "a\n[killed: stop]\n[status: killed]");
  // Killing again, or killing a finished job, changes nothing.
  ASSERT_TRUE(m.Kill(a, "again"));
  std::string b = m.StartStream("stream", "", Writer(""));
  EXPECT_EQ(b, "job_2");
  ASSERT_EQ(*m.Output(kBg, b, true, milliseconds(5000)), "\n[status: done]");
  ASSERT_TRUE(m.Kill(b, "late"));
  EXPECT_EQ(*m.Output(kBg, b, false, milliseconds(0)), "\n[status: done]");
  // The work of the killed job ends with a cancellation error, which is not shown.
  std::this_thread::sleep_for(milliseconds(50));
  // The kill reason was shown by the earlier read and is not repeated, while the status is.
  EXPECT_EQ(*m.Output(kBg, a, false, milliseconds(0)), "\n[status: killed]");
  // An empty description is listed as a dash. The list keeps finished and killed jobs.
  EXPECT_EQ(m.List(), "job_1  stream  killed   sleeper\njob_2  stream  done     -");
}

TEST(JobManagerTest, AttentionAndFinalJobs) {
  JobManager n;
  std::string s = n.StartStream("stream", "d", Writer("unread"));
  for (int i = 0; i < 200 && n.ActiveCount() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  // The job has ended but its output is unread; the read below is what clears this.
  EXPECT_TRUE(n.NeedsAttention());
  EXPECT_EQ(*n.Output(kBg, s, false, milliseconds(0)), "unread\n[status: done]");
  EXPECT_FALSE(n.NeedsAttention());

  // A job with no work function: it stays running until FinishFinal supplies its text and error
  // from another thread.
  std::string f = n.NewFinal("review", "final");
  EXPECT_EQ(*n.Output(kBg, f, false, milliseconds(0)), "\n[status: running]");
  std::thread finisher([&] {
    std::this_thread::sleep_for(milliseconds(50));
    n.FinishFinal(f, "the verdict", qb::Error("partial"));
  });
  EXPECT_EQ(*n.Output(kBg, f, true, milliseconds(5000)), "the verdict\n[error: partial]\n[status: done]");
  finisher.join();
}

TEST(JobManagerTest, WaitEndsWithTheCallContext) {
  JobManager m;
  std::string id = m.StartStream("stream", "", Writer("", std::make_shared<Probe>()));
  qb::Context ctx = qb::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ctx.Cancel();
  });
  // With a timeout of 0 the wait still lasts until the context is cancelled about 50 ms later; it
  // does not return at once with a running status.
  qb::Result<std::string> r = m.Output(ctx, id, true, milliseconds(0));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(m.ActiveCount(), 1) << "the job goes on";
}

TEST(JobManagerTest, OutputIsBoundedAndSaysWhatWasDropped) {
  JobManager m;
  std::string id = m.StartStream("stream", "", [](const qb::Context&, const JobManager::OutputFn& out) {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) out(chunk);  // 4 MiB
    out("END");
    return qb::Ok();
  });
  qb::Result<std::string> r = m.Output(kBg, id, true, milliseconds(10000));
  ASSERT_TRUE(r);
  const std::size_t total = 64 * 64 * 1024 + 3;
  // Takes away the first line, which is the notice, and the status at the end. The search is
  // reliable because the job's own output contains no line break.
  std::size_t kept = r->size() - r->find('\n') - 1 - std::string("\n[status: done]").size();
  // The exact amount kept is left open between one and two times the limit, so old output may be
  // dropped in larger steps. The comparison below then checks that the notice and the kept text
  // add up to 64 * 65536 + 3 = 4194307 bytes.
  EXPECT_LE(kept, 2 * kJobOutputKeep);
  EXPECT_GE(kept, kJobOutputKeep);
  EXPECT_EQ(*r, "[" + std::to_string(total - kept) + " bytes of earlier output were dropped; the job keeps only its last " +
                    std::to_string(kJobOutputKeep) + " bytes]\n" + std::string(kept - 3, 'x') + "END\n[status: done]");
}

TEST(JobToolsTest, ToolsReadKillAndList) {
  auto m = std::make_shared<JobManager>();
  Registry reg;
  RegisterJobTools(reg, m);
  EXPECT_EQ(Call(reg, "job_list", "").text, "no background jobs");
  auto probe = std::make_shared<Probe>();
  m->StartStream("stream", "runs", Writer("hello", probe));
  probe->AwaitWrite();
  EXPECT_EQ(Call(reg, "job_output", R"({"job_id":"job_1","wait":true,"timeout_ms":50})").text,
            "hello\n[status: running]");
  EXPECT_EQ(Call(reg, "job_kill", R"({"job_id":"job_1","reason":"enough"})").text,
            "kill request accepted for job_1; it settles as killed once it actually stops");
  // "hello" was taken by the first job_output call, so only the kill reason and status remain.
  EXPECT_EQ(Call(reg, "job_output", R"({"job_id":"job_1"})").text, "\n[killed: enough]\n[status: killed]");
  EXPECT_EQ(Call(reg, "job_kill", R"({"job_id":"nope"})").text, "error: unknown job \"nope\"");
  // A fractional timeout is refused, not rounded. The first 26 characters end at the opening
  // quote, before the part that repeats the arguments.
  EXPECT_EQ(Call(reg, "job_output", R"({"job_id":"job_1","timeout_ms":1.5})").text.substr(0, 26),
            "error: invalid arguments \"");
  EXPECT_EQ(Call(reg, "job_list", "").text, "job_1  stream  killed   runs");
}

}  // namespace
}  // namespace harness::tools
