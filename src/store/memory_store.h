// The memory store on "memories.json": the assistant's notes, a short list per connection
// key (an opaque text the assistant forms per host, local shell or database), oldest first,
// within a budget of 2000 content bytes per key.
//
// Thread safety: every method may be called from any thread; all are serialised on the
// store's lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"
#include "base/json.h"
#include "store/record_json.h"

namespace quillo::store {

// Bytes of content (UTF-8, content only) one connection key may hold.
inline constexpr std::size_t kMemoryBudgetBytes = 2000;
inline constexpr std::string_view kMemoryLimitText =
    "memory limit reached for this connection; recall and delete outdated entries first";

struct MemoryEntry {
  std::string id;
  std::string content;
  Time created_at;
};

base::Json ToJson(const MemoryEntry& e);
base::Status FromJson(const base::Json& j, MemoryEntry& out);

class MemoryStore {
 public:
  // Only records the path.
  explicit MemoryStore(std::string path);

  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  const std::string& path() const { return path_; }

  // The key's entries in stored order; empty when there are none or the file is unreadable.
  std::vector<MemoryEntry> List(std::string_view key) const;
  // Appends a note (content unchanged) unless the key's contents would pass the budget.
  base::Result<MemoryEntry> Add(std::string_view key, std::string_view content);
  // Removes the key's first entry with `id`; kNotFound when it has none. The key stays, with
  // an empty list when that was its last entry.
  base::Status Delete(std::string_view key, std::string_view id);

 private:
  using Map = std::map<std::string, std::vector<MemoryEntry>>;

  base::Result<Map> ReadLocked() const REQUIRES(mu_);
  base::Status WriteLocked(const Map& items) const REQUIRES(mu_);

  const std::string path_;
  mutable base::Mutex mu_;  // serialises the reads and writes of the file
};

}  // namespace quillo::store
