/*
 * Stores short notes as lists under a key, in one JSON file that is read afresh for each call. Add
 * and Delete load the whole map, change one list and write everything back under the same lock, so
 * two calls on one store cannot lose each other's changes. A failed read stops them before the
 * write, which keeps a damaged file from being overwritten.
 */
#include "store/memory_store.h"

#include <chrono>
#include <utility>

#include "base/ids.h"
#include "store/errors.h"
#include "store/store_file.h"

namespace quillo::store {

base::Json ToJson(const MemoryEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["content"] = e.content;
  j["createdAt"] = TimeJson(e.created_at);
  return j;
}

base::Status FromJson(const base::Json& j, MemoryEntry& out) {
  return DecodeObject(j, [&] {
    return FirstError({base::JsonGet(j, "id", out.id), base::JsonGet(j, "content", out.content),
                       GetTime(j, "createdAt", out.created_at)});
  });
}

MemoryStore::MemoryStore(std::string path) : path_(std::move(path)) {}

std::vector<MemoryEntry> MemoryStore::List(std::string_view key) const {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  // A read error looks the same as having no notes here; Add and Delete do report it.
  if (!items) return {};
  auto it = items->find(std::string(key));
  if (it == items->end()) return {};
  return it->second;
}

base::Result<MemoryEntry> MemoryStore::Add(std::string_view key, std::string_view content) {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  if (!items) return base::Fail(items.error());
  // Creates an empty list for a new key, but only in this local copy. If the budget test then
  // fails, the file does not gain the key.
  std::vector<MemoryEntry>& entries = (*items)[std::string(key)];
  std::size_t used = 0;
  for (const MemoryEntry& e : entries) used += e.content.size();
  // Exactly 2000 bytes is allowed: with 1990 used, a note of 10 bytes fits and one of 11 is
  // refused. Sizes are bytes, so a non-ASCII character in UTF-8 counts more than once.
  if (used + content.size() > kMemoryBudgetBytes) return base::Fail(std::string(kMemoryLimitText));
  MemoryEntry entry{base::NewUuid(), std::string(content), std::chrono::system_clock::now()};
  entries.push_back(entry);
  if (auto ok = WriteLocked(*items); !ok) return base::Fail(ok.error());
  return entry;
}

base::Status MemoryStore::Delete(std::string_view key, std::string_view id) {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  if (!items) return base::Fail(items.error());
  auto it = items->find(std::string(key));
  if (it == items->end()) return base::Fail(kNotFound);
  auto& entries = it->second;
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    if (e->id == id) {
      // Erasing invalidates the loop's iterator, so the method must return here and not go on
      // looping.
      entries.erase(e);
      return WriteLocked(*items);
    }
  }
  return base::Fail(kNotFound);
}

base::Result<MemoryStore::Map> MemoryStore::ReadLocked() const {
  auto doc = ReadStoreJson(path_);
  if (!doc) return base::Fail(doc.error());
  Map items;
  if (!*doc || (*doc)->is_null()) return items;
  const base::Json& obj = **doc;
  if (auto ok = ExpectObject(obj, false); !ok) return base::Fail(ok.error());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // One bad record fails the whole read instead of being skipped, since the next write would
    // drop it from the file.
    auto entries = DecodeRecords<MemoryEntry>(it.value());
    if (!entries) return base::Fail(entries.error());
    items[it.key()] = std::move(*entries);
  }
  return items;
}

base::Status MemoryStore::WriteLocked(const Map& items) const {
  base::Json doc = base::Json::object();
  for (const auto& [key, entries] : items) doc[key] = RecordsJson(entries);
  return WriteStoreJson(path_, doc);
}

}  // namespace quillo::store
