/*
 * Maps ids to cancel functions, with a growing token that tells successive entries of one id
 * apart.
 */
#include "app/inflight_registry.h"

namespace quillo::app {

InflightRegistry::Token InflightRegistry::Register(const std::string& id, std::function<void()> cancel) {
  base::MutexLock lock(&mu_);
  Token token = next_token_++;
  cancels_[id] = Entry{token, std::move(cancel)};
  return token;
}

void InflightRegistry::Unregister(const std::string& id, Token token) {
  base::MutexLock lock(&mu_);
  auto it = cancels_.find(id);
  // With "a" registered as token 1 and then as 2, Unregister("a", 1) erases nothing.
  if (it != cancels_.end() && it->second.token == token) cancels_.erase(it);
}

void InflightRegistry::Cancel(const std::string& id) {
  std::function<void()> cancel;
  {
    base::MutexLock lock(&mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return;
    // A copy, because the call may itself unregister the entry.
    cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

}  // namespace quillo::app
