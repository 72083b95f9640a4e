// The table of running background operations that the page may cancel, by page-chosen id.
//
// Pattern: make a cancellable context, Register its cancel under the page's id, start the
// work on a background task whose last step is Unregister with the token Register gave;
// the page's cancel call calls Cancel. When a page reuses an id while the first operation
// still runs, the first one's Unregister leaves the second's entry alone.
//
// Thread safety: every method may be called from any thread; cancel functions run outside
// the lock, so one may end its operation (which unregisters) without deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"

namespace quillo::app {

class InflightRegistry {
 public:
  using Token = std::uint64_t;

  // Remembers `cancel` under `id`, replacing an earlier entry of that id.
  Token Register(const std::string& id, std::function<void()> cancel);
  // Forgets `id` when its entry is still the one `token` registered.
  void Unregister(const std::string& id, Token token);
  // Calls the cancel function under `id`, if any; the entry stays until Unregister.
  void Cancel(const std::string& id);

 private:
  struct Entry {
    Token token;
    std::function<void()> cancel;
  };
  base::Mutex mu_;
  std::map<std::string, Entry> cancels_ GUARDED_BY(mu_);
  Token next_token_ GUARDED_BY(mu_) = 1;
};

}  // namespace quillo::app
