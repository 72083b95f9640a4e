// The panel poller's "files" loop with a clock and listings of the test's own: change
// detection, one error per streak, back-off, disconnected and vanished sessions,
// retargeting, and stopping.
#include "app/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using Clock = Poller::Clock;

// Lets the loop past one wait at a time and records the intervals it asked for.
class ScriptedTime {
 public:
  // Runs on the loop's thread. The interval is recorded before blocking, which tells Step and
  // WaitFirst that the previous round is over. Time moves by the full interval only when a permit
  // is used, so a 30 s back-off costs the test no real time.
  bool Wait(const base::Context& stop, Clock::duration d) {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    while (permits_ == 0 && !stop.Done()) cv_.wait_for(lock, 5ms);
    // A stop wins over a waiting permit, so a stopped loop does not run one more round.
    if (stop.Done()) return false;
    --permits_;
    now_ += d;
    return true;
  }
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the clock without using a permit; the listing callback uses it to make a fetch look
  // slow.
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Lets one wait pass and returns once the loop waits again (or gives up after 5 s).
  bool Step(Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    // The count is taken under the same lock that adds the permit, so only a wait requested
    // afterwards satisfies the condition. When Step returns true, a whole round has finished and
    // its events can be checked.
    std::size_t seen = waits_.size();
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return waits_.size() > seen; });
  }
  // Must come before the first Step. Otherwise Step could see no waits yet and take the loop's
  // initial wait for the end of a round.
  bool WaitFirst() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return !waits_.empty(); });
  }
  // Needs at least one recorded wait, so call it after WaitFirst.
  Clock::duration Last() {
    std::lock_guard lock(mu_);
    return waits_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::duration> waits_;
  int permits_ = 0;
  Clock::time_point now_{};
};

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    Poller::FilesSource source{
        [this](const std::string&) -> std::optional<bool> {
          std::lock_guard lock(mu_);
          // No value means the session is gone and ends the loop; false means it is only
          // disconnected and the loop keeps waiting.
          if (gone_) return std::nullopt;
          return connected_;
        },
        [this](const std::string&, const std::string& dir) -> base::Result<std::vector<RemoteEntry>> {
          std::lock_guard lock(mu_);
          // Advancing the clock inside the fetch is what the poller measures as the listing's
          // duration. The fixture's lock is taken before the clock's, so a test must release mu_
          // before it calls Step, or the loop cannot finish its round.
          time_.Advance(fetch_time_);
          // Runs with mu_ held, so the hook must not call Set or lock mu_ itself.
          if (during_fetch_) during_fetch_();
          // Recorded before the failure check, so failed attempts count as fetches too.
          listed_.push_back(dir);
          if (!fail_.empty()) return base::Fail(fail_);
          return entries_;
        },
    };
    Poller::Timing timing{[this] { return time_.Now(); },
                          [this](const base::Context& stop, Clock::duration d) { return time_.Wait(stop, d); }};
    poller_ = std::make_unique<Poller>(
        source, Poller::ContainersSource{},
        [this](std::string_view name, const base::Json& payload) {
          std::lock_guard lock(events_mu_);
          events_.push_back(std::string(name) + " " + payload.dump());
        },
        timing);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  void Set(std::vector<RemoteEntry> entries) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }

  std::mutex mu_;
  bool connected_ = true;
  bool gone_ = false;
  std::string fail_;
  Clock::duration fetch_time_ = 100ms;
  std::function<void()> during_fetch_;
  std::vector<RemoteEntry> entries_ = {RemoteEntry{"a", false, false, false, 1, "2026-01-01T00:00:00Z"}};
  std::vector<std::string> listed_;
  std::mutex events_mu_;
  std::vector<std::string> events_;
  ScriptedTime time_;
  // Declared last so that it is destroyed first, while the state its callbacks use still exists.
  std::unique_ptr<Poller> poller_;
};

TEST_F(PollerTest, ChangesAndErrorStreaksReachThePageOnce) {
  poller_->StartFilePoll("s", "/d");
  ASSERT_TRUE(time_.WaitFirst());
  EXPECT_EQ(time_.Last(), 3s);  // the base interval comes before the first fetch
  ASSERT_TRUE(time_.Step());
  // The first round only sets the baseline; the second compares against it and finds no change.
  ASSERT_TRUE(time_.Step());
  EXPECT_TRUE(Events().empty());  // an unchanged folder costs the page nothing

  Set({RemoteEntry{"b", true, false, false, 0, "2026-01-01T00:00:00Z"}});
  ASSERT_TRUE(time_.Step());
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0],
            R"(sftppoll:s:changed {"path":"/d","entries":[{"name":"b","isDir":true,"isLink":false,"broken":false,"size":0,"modTime":"2026-01-01T00:00:00Z"}]})");

  fail_ = "permission denied";
  // Three failed rounds add a single event, which brings the total from one to two.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(time_.Step());
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1], R"(sftppoll:s:error "permission denied")");
  fail_.clear();
  ASSERT_TRUE(time_.Step());  // unchanged, yet the recovery is told
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(Events()[2].rfind("sftppoll:s:changed", 0), 0u);
}

TEST_F(PollerTest, IntervalsStretchWithSlowListingsAndFailures) {
  // A good listing waits twice its fetch time, held between 3 s and 30 s: 10 s gives 20 s, 20 s is
  // cut to 30 s, and 500 ms is raised to 3 s. Failures double the base interval each time, 6, 12,
  // 24, then 30 s instead of 48. The closing 2 s success gives 4 s, so one success ends the
  // back-off.
  struct Case {
    Clock::duration fetch;
    bool fails;
    Clock::duration next;
  } cases[] = {
      {10s, false, 20s}, {20s, false, 30s}, {500ms, false, 3s}, {0s, true, 6s}, {0s, true, 12s}, {0s, true, 24s},
      {0s, true, 30s},   {0s, true, 30s},   {2s, false, 4s},
  };
  poller_->StartFilePoll("s", "/d");
  ASSERT_TRUE(time_.WaitFirst());
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      fetch_time_ = c.fetch;
      fail_ = c.fails ? "boom" : "";
    }
    ASSERT_TRUE(time_.Step());
    EXPECT_EQ(time_.Last(), c.next) << std::chrono::duration_cast<std::chrono::milliseconds>(c.fetch).count();
  }
}

TEST_F(PollerTest, DisconnectedSessionsWaitAndVanishedOnesEndTheLoop) {
  connected_ = false;
  poller_->StartFilePoll("s", "/d");
  ASSERT_TRUE(time_.WaitFirst());
  ASSERT_TRUE(time_.Step());
  // A disconnected session is checked again after 10 s, and no listing is attempted.
  EXPECT_EQ(time_.Last(), 10s);
  EXPECT_TRUE(listed_.empty());
  {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  // The permit lets the loop run into the vanished session; no new wait follows, so Step is
  // expected to time out.
  EXPECT_FALSE(time_.Step(300ms));  // no further wait: the loop ended
  // The loop leaves the count on its own thread, so allow it up to a second.
  for (int i = 0; i < 100 && poller_->Count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(poller_->Count(), 0u);
}

TEST_F(PollerTest, RetargetDuringAFetchShowsTheNewFolder) {
  poller_->StartFilePoll("s", "");  // no target yet: nothing is fetched
  ASSERT_TRUE(time_.WaitFirst());
  ASSERT_TRUE(time_.Step());
  EXPECT_TRUE(listed_.empty());
  // Starting again with a known id changes the target of the running loop.
  poller_->StartFilePoll("s", "/one");
  ASSERT_TRUE(time_.Step());
  EXPECT_TRUE(Events().empty());  // a target's first listing is silent
  // The hook runs on the loop's thread while the folder /one is being listed, so the target
  // changes before that result is handled.
  during_fetch_ = [this] { poller_->StartFilePoll("s", "/two"); };
  ASSERT_TRUE(time_.Step());
  during_fetch_ = nullptr;
  Set({RemoteEntry{"in-two", false, false, false, 2, "t"}});
  EXPECT_TRUE(Events().empty());  // the old folder's listing is not shown for the new one
  ASSERT_TRUE(time_.Step());
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_NE(Events()[0].find(R"("path":"/two")"), std::string::npos) << Events()[0];
}

TEST_F(PollerTest, StopStartAndStopAll) {
  poller_->StartFilePoll("s", "/d");
  poller_->StopFilePoll("s");
  poller_->StartFilePoll("s", "/d");
  // Stopping and restarting the same id leaves one loop, not two.
  EXPECT_EQ(poller_->Count(), 1u);
  poller_->StartFilePoll("t", "/e");
  EXPECT_EQ(poller_->Count(), 2u);
  poller_->StopFilePoll("nobody");
  poller_->StopAll();
  EXPECT_EQ(poller_->Count(), 0u);
  // StopAll does not close the poller for good; a later start is accepted.
  poller_->StartFilePoll("s", "/d");
  EXPECT_EQ(poller_->Count(), 1u);
}

TEST(PollHashTest, HashesTheListingFields) {
  // FNV-1a 64 of "a\0false\0false\0false\x001\0t\n", in lower-case hex.
  std::vector<RemoteEntry> one = {RemoteEntry{"a", false, false, false, 1, "t"}};
  std::string h = HashRemoteEntries(one);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Changing only the size, or below only the link flag, must change the hash, or such edits would
  // go unnoticed.
  EXPECT_NE(h, HashRemoteEntries({RemoteEntry{"a", false, false, false, 2, "t"}}));
  EXPECT_NE(h, HashRemoteEntries({RemoteEntry{"a", false, true, false, 1, "t"}}));
  EXPECT_EQ(HashRemoteEntries({}), "cbf29ce484222325");  // the offset basis
}

TEST(PollBaselineTest, FirstListingIsSilentAndRecoveryIsTold) {
  // Done and Fail return whether the page should be told. Done("y") is true the second time,
  // although the hash is the same, because a failure came in between.
  PollBaseline b;
  EXPECT_FALSE(b.Done("x"));
  EXPECT_FALSE(b.Done("x"));
  EXPECT_TRUE(b.Done("y"));
  EXPECT_TRUE(b.Fail());
  EXPECT_FALSE(b.Fail());
  EXPECT_TRUE(b.Done("y"));
  PollBaseline fresh;
  EXPECT_TRUE(fresh.Fail());
  EXPECT_TRUE(fresh.Done("z"));  // a first listing after failures is told
}

}  // namespace
}  // namespace quillo::app
