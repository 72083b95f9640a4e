// OutputFlow: how much of one terminal's output the page has been sent and not yet drawn.
// Every byte the sink sends counts up; the page's acknowledgements (after the emulator's
// write callback) count down. At the high mark the terminal's source is told to stop
// (an SSH channel is no longer drained, so its window closes and the server stops
// sending; a pty master is no longer read, so the program blocks on its write); at the low
// mark it is told to go on. Keystrokes, resizes and Ctrl+C take other roads and never wait
// here. Release forgets what is outstanding (the page that would acknowledge it is gone).
//
// FlowTable: every terminal's flow by terminal id, so acknowledgements from the page find
// it. One table serves the process: terminal ids are random UUIDs, unique across managers.
//
// Thread safety: every method of both may be called from any thread. The source callback
// runs with the flow's lock held (so pauses and resumes reach it in order): it must only
// flip its source's state, never call back into the flow.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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
  static constexpr std::size_t kHighMark = 512 << 10;
  static constexpr std::size_t kLowMark = 384 << 10;
  using Source = std::function<void(bool paused)>;

  explicit OutputFlow(std::size_t high = kHighMark, std::size_t low = kLowMark) : high_(high), low_(low) {}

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

 private:
  void SetPausedLocked(bool paused) REQUIRES(mu_);

  const std::size_t high_, low_;
  mutable base::Mutex mu_;
  std::size_t outstanding_ GUARDED_BY(mu_) = 0;
  bool paused_ GUARDED_BY(mu_) = false;
  Source source_ GUARDED_BY(mu_);
};

class FlowTable {
 public:
  static FlowTable& Process();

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
