/*
 * Sent adds to the outstanding count and Acked takes from it; reaching the high or low mark pauses
 * or resumes the attached source through SetPausedLocked. Each acknowledgement also updates the
 * measured drawing pace and resizes both marks from it. FlowTable passes acknowledgements to the
 * right flow by id.
 */
#include "termstream/flow.h"

#include <algorithm>
#include <vector>

namespace quillo::termstream {

OutputFlow::OutputFlow(std::size_t high, std::size_t low, Clock clock)
    : floor_high_(high),
      floor_low_(low),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      high_(high),
      low_(low),
      span_start_(clock_()) {}

void OutputFlow::SetPausedLocked(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (source_) source_(paused);
}

void OutputFlow::Sent(std::size_t n) {
  base::MutexLock lock(&mu_);
  outstanding_ += n;
  if (outstanding_ >= high_) SetPausedLocked(true);
}

void OutputFlow::Acked(std::size_t n) {
  base::MutexLock lock(&mu_);
  // An acknowledgement arriving after Release can exceed the count; without this limit the
  // unsigned subtraction would wrap to a huge value and hold the source paused.
  n = std::min(n, outstanding_);
  outstanding_ -= n;
  // Comes after the subtraction, because a new run starts only while bytes are still outstanding,
  // and before the low-mark test, which needs the mark set here.
  TakePaceLocked(n);
  if (outstanding_ <= low_) SetPausedLocked(false);
}

// A run starts at an acknowledgement (the bytes it carries were drawn before the run) and
// ends when nothing is outstanding: an idle page is not a slow one. A span's pace is the
// bytes of its runs over their time.
void OutputFlow::TakePaceLocked(std::size_t acked) {
  const auto now = clock_();
  if (now - span_start_ >= kPaceSpan) {
    // A span with under 100 ms of drawing, or one closed 1000 ms or more after it began, leaves a
    // pace of 0 rather than a stale one.
    const bool timed = span_time_ >= kPaceSample && now - span_start_ < 2 * kPaceSpan;
    last_pace_ = timed ? span_bytes_ / std::chrono::duration<double>(span_time_).count() : 0;
    span_bytes_ = 0;
    span_time_ = {};
    span_start_ = now;
  }
  if (run_start_) {
    span_bytes_ += acked;
    span_time_ += now - *run_start_;
  }
  run_start_.reset();
  if (outstanding_ > 0) run_start_ = now;
  // Untimed (nothing drawn lately): the floor.
  const double pace = span_time_ >= kPaceSample
                          ? std::max(last_pace_, span_bytes_ / std::chrono::duration<double>(span_time_).count())
                          : last_pace_;
  const double ahead = pace * std::chrono::duration<double>(kDrawAhead).count();
  // At 10,000,000 bytes per second, 150 ms gives a high mark of 1,500,000, and the default floors'
  // ratio a low mark of 1,125,000. The inner max keeps the clamp's bounds in order when the given
  // floor exceeds kMaxHigh.
  high_ = std::clamp(static_cast<std::size_t>(ahead), floor_high_, std::max(floor_high_, kMaxHigh));
  low_ = static_cast<std::size_t>(static_cast<double>(high_) * static_cast<double>(floor_low_) /
                                  static_cast<double>(floor_high_));
}

void OutputFlow::Release() {
  base::MutexLock lock(&mu_);
  outstanding_ = 0;
  run_start_.reset();
  SetPausedLocked(false);
}

void OutputFlow::Attach(Source source) {
  base::MutexLock lock(&mu_);
  source_ = std::move(source);
  if (source_ && paused_) source_(true);
}

void OutputFlow::Detach() {
  base::MutexLock lock(&mu_);
  source_ = nullptr;
}

bool OutputFlow::Paused() const {
  base::MutexLock lock(&mu_);
  return paused_;
}

std::size_t OutputFlow::Outstanding() const {
  base::MutexLock lock(&mu_);
  return outstanding_;
}

std::size_t OutputFlow::HighMark() const {
  base::MutexLock lock(&mu_);
  return high_;
}

void FlowTable::Add(const std::string& id, std::shared_ptr<OutputFlow> flow) {
  base::MutexLock lock(&mu_);
  flows_[id] = std::move(flow);
}

void FlowTable::Remove(const std::string& id) {
  base::MutexLock lock(&mu_);
  flows_.erase(id);
}

bool FlowTable::Ack(std::string_view id, std::size_t n) {
  std::shared_ptr<OutputFlow> flow;
  {
    base::MutexLock lock(&mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return false;
    // The shared copy keeps the flow alive through a concurrent Remove, and lets Acked, which may
    // call the source, run without the table's lock.
    flow = it->second;
  }
  flow->Acked(n);
  return true;
}

void FlowTable::ReleaseAll() {
  std::vector<std::shared_ptr<OutputFlow>> all;
  {
    base::MutexLock lock(&mu_);
    for (auto& [id, flow] : flows_) all.push_back(flow);
  }
  for (auto& flow : all) flow->Release();
}

}  // namespace quillo::termstream
