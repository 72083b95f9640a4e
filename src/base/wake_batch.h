// WakeBatch: while one lives on a thread, the wakes asked for on that thread wait until the
// outermost batch ends, and then each runs once. A producer that hands a reader many small
// pieces in a row (the pieces of one read of terminal output) so has the reader woken once,
// after the last, and the pieces can leave together instead of one by one.
//
// Thread safety: batches are per thread; Wake may be called from any thread.
#pragma once

#include <functional>

namespace quillo::base {

class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Runs `wake` at once when no batch is open on this thread, else once when the outermost
  // ends, however often it is asked for meanwhile (`wake`'s address tells one from another;
  // it must outlive the batch).
  static void Wake(const std::function<void()>& wake);
};

}  // namespace quillo::base
