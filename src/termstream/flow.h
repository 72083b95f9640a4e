// OutputFlow: how much of one terminal's output the page has been sent and not yet drawn.
// Every byte the sink sends counts up; the page's acknowledgements (after the emulator's
// write callback) count down. At the high mark the terminal's source is told to stop
// (an SSH channel is no longer drained, so its window closes and the server stops
// sending; a pty master is no longer read, so the program blocks on its write); at the low
// mark it is told to go on. The high mark is sized by time, not bytes: the page's recent
// drawing pace (bytes acknowledged per second, the best of the last second or two) times
// kDrawAhead, between the floor given and kMaxHigh. A page whose acknowledgements come back
// late (the desktop window's, behind its frame work) is starved by a fixed mark, as at most
// one mark is drawn per round trip; sized by time the mark grows until the page, not the
// round trip, sets the pace, and what waits in front of a Ctrl+C stays about kDrawAhead of
// drawing. Keystrokes, resizes and Ctrl+C take other roads and never wait
// here. Release forgets what is outstanding (the page that would acknowledge it is gone).
//
// FlowTable: every terminal's flow by terminal id, so acknowledgements from the page find
// it. The application owns one and hands it to the managers that make the terminals and to
// the service that takes the acknowledgements; terminal ids are random UUIDs, unique across
// managers. The sinks hold it shared, so a terminal that outlives its manager still leaves
// the table safely.
//
// Thread safety: every method of both may be called from any thread. The source callback
// runs with the flow's lock held (so pauses and resumes reach it in order): it must only
// flip its source's state, never call back into the flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quillo::termstream {

class OutputFlow {
 public:
  // What is outstanding waits in front of the answer to a keystroke or a Ctrl+C, so the
  // marks are kept small (the SSH window, about 1.2 MB in libssh and not settable, adds its
  // own backlog anyway); but the page's acknowledgements come late while it is busy
  // drawing, so reading resumes with a good part of the high mark still undrawn, and the
  // page does not run dry while the resumed output is on its way.
  // The floor of the high mark (and the mark while nothing was drawn yet).
  static constexpr std::size_t kHighMark = 512 << 10;
  static constexpr std::size_t kLowMark = 384 << 10;
  // The most drawing let wait in front of a keystroke's answer.
  static constexpr std::chrono::milliseconds kDrawAhead{150};
  // The hard cap, whatever the pace: the page holds no more than this undrawn.
  static constexpr std::size_t kMaxHigh = 4 << 20;
  // A pace is taken over at least this much drawing time (less is one burst of the page's
  // answers, not its pace).
  static constexpr std::chrono::milliseconds kPaceSample{100};
  // The better pace of this span and the one before it counts: a page that draws slower (a
  // hidden window, a busy machine) shrinks the mark within two spans.
  static constexpr std::chrono::milliseconds kPaceSpan{500};
  using Source = std::function<void(bool paused)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `high` and `low` are the floor; the low mark keeps their ratio as the high mark grows.
  explicit OutputFlow(std::size_t high = kHighMark, std::size_t low = kLowMark, Clock clock = nullptr);

  void Sent(std::size_t n);
  // More than is outstanding counts as all of it.
  void Acked(std::size_t n);
  void Release();
  // The source now reading this terminal (a new connection or process replaces the last).
  // A source starts out reading; it is told at once when the flow is paused already. (So
  // attaching a fresh flow calls nothing, which a source may rely on under its own lock.)
  void Attach(Source source);
  void Detach();

  bool Paused() const;
  std::size_t Outstanding() const;
  std::size_t HighMark() const;

 private:
  void SetPausedLocked(bool paused) REQUIRES(mu_);
  void TakePaceLocked(std::size_t acked) REQUIRES(mu_);

  const std::size_t floor_high_, floor_low_;
  const Clock clock_;
  mutable base::Mutex mu_;
  std::size_t high_ GUARDED_BY(mu_), low_ GUARDED_BY(mu_);
  // Since the last acknowledgement, while something was outstanding.
  std::optional<std::chrono::steady_clock::time_point> run_start_ GUARDED_BY(mu_);
  // This span's drawing: bytes acknowledged and the time they took; the last span's pace
  // in bytes per second (0 when untimed).
  std::chrono::steady_clock::time_point span_start_ GUARDED_BY(mu_);
  double span_bytes_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::duration span_time_ GUARDED_BY(mu_){};
  double last_pace_ GUARDED_BY(mu_) = 0;
  std::size_t outstanding_ GUARDED_BY(mu_) = 0;
  bool paused_ GUARDED_BY(mu_) = false;
  Source source_ GUARDED_BY(mu_);
};

class FlowTable {
 public:
  void Add(const std::string& id, std::shared_ptr<OutputFlow> flow);
  void Remove(const std::string& id);
  // False when no terminal has the id (closed meanwhile: nothing to do).
  bool Ack(std::string_view id, std::size_t n);
  // The page went away or came back new: nothing it was sent will be acknowledged.
  void ReleaseAll();

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<OutputFlow>, std::less<>> flows_ GUARDED_BY(mu_);
};

}  // namespace quillo::termstream
