// Records events from a sink and waits for them, for the shell and exec tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "localshell/emit.h"
#include "termstream/pieces.h"

namespace quillo::localshell::testing {

// Keeps a list of named events that a sink delivers, and lets a test block until the list meets a
// condition. The function from Sink appends under the mutex and wakes waiters, so events may come
// from other threads while the test reads. WaitOutput and WaitEvent are conditions put on top of
// WaitFor, which calls back into the locking readers Output and Count.
struct Event {
  std::string name;
  base::Json payload;
};

class EventLog {
 public:
  // The returned function holds this, so the log must outlive whoever may still call it.
  EmitFunc Sink() {
    return [this](std::string_view name, const base::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
      cv_.notify_all();
    };
  }

  // Returns a copy, so the caller can look through it while more events arrive.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Decoded bytes of every event named `name`, in order.
  std::string Output(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Event& e : events_) {
      if (e.name != name) continue;
      std::string_view bytes = termstream::StreamBytes(e.payload);
      // An output event must carry bytes; an empty one fails the running test.
      EXPECT_FALSE(bytes.empty());
      out += bytes;
    }
    return out;
  }

  // Waits (at most `timeout`) until `done` holds for the events seen so far.
  bool WaitFor(const std::function<bool(const EventLog&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (true) {
      // The lock is released around done because done calls Output or Count, which take the same
      // non-recursive mutex and would deadlock.
      lock.unlock();
      bool ok = done(*this);
      lock.lock();
      if (ok) return true;
      // The deadline is fixed once at the start, so a steady flow of events that don't match can't
      // restart the timeout.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        // One last look after the timeout decides the result.
        return done(*this);
      }
    }
  }

  bool WaitOutput(const std::string& name, const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // Searches the joined output, so text split over two events is still found. Each check decodes
    // everything again from the start.
    return WaitFor([&](const EventLog& log) { return log.Output(name).find(needle) != std::string::npos; }, timeout);
  }

  bool WaitEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitFor([&](const EventLog& log) { return log.Count(name) > 0; }, timeout);
  }

  int Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Event& e : events_) n += e.name == name;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace quillo::localshell::testing
