// A store of saved records kept as one JSON list in one file: the shape shared by
// `ConnectionStore` ("connections.json") and `DatabaseStore` ("databases.json").
//
// The store keeps nothing in memory: each operation takes the store's lock, reads the whole
// file, and writes it back whole when it changed something. A file that does not decode
// makes every operation fail with the JSON error and is never overwritten. Records are not
// validated here; the services do that.
//
// Thread safety: every method may be called from any thread; calls on one store are
// serialised, so concurrent Upserts never lose each other's record. Nothing guards against
// another process writing the same file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/errors.h"
#include "store/record_json.h"
#include "store/store_file.h"

namespace quillo::store {

// R has `id`, `created_at`, `updated_at` and free ToJson/FromJson.
template <typename R>
class RecordListStore {
 public:
  // Only records the path; the file is first touched by an operation.
  explicit RecordListStore(std::string path) : path_(std::move(path)) {}

  RecordListStore(const RecordListStore&) = delete;
  RecordListStore& operator=(const RecordListStore&) = delete;

  const std::string& path() const { return path_; }

  // The records in stored order; empty for a missing or empty file.
  base::Result<std::vector<R>> List() const {
    base::MutexLock lock(&mu_);
    return ReadLocked();
  }

  // The first record whose id equals `id` byte for byte; kNotFound when none does.
  base::Result<R> Get(std::string_view id) const {
    base::MutexLock lock(&mu_);
    auto records = ReadLocked();
    if (!records) return base::Fail(records.error());
    for (R& r : *records) {
      if (r.id == id) return std::move(r);
    }
    return base::Fail(kNotFound);
  }

  // Stores `record`: a new id and creation time when its id is empty, a stored record's
  // creation time kept when the id is known, the update time set to now either way. An
  // unknown non-empty id is appended under that id. Returns the record as stored.
  base::Result<R> Upsert(R record) {
    base::MutexLock lock(&mu_);
    auto records = ReadLocked();
    if (!records) return base::Fail(records.error());
    const auto now = std::chrono::system_clock::now();
    if (record.id.empty()) {
      record.id = base::NewUuid();
      record.created_at = now;
    }
    record.updated_at = now;
    bool replaced = false;
    for (R& stored : *records) {
      if (stored.id == record.id) {
        record.created_at = stored.created_at;
        stored = record;
        replaced = true;
        break;
      }
    }
    if (!replaced) records->push_back(record);
    if (auto ok = WriteLocked(*records); !ok) return base::Fail(ok.error());
    return record;
  }

  // Drops every record with this id; kNotFound, without writing, when there was none.
  base::Status Delete(std::string_view id) {
    base::MutexLock lock(&mu_);
    auto records = ReadLocked();
    if (!records) return base::Fail(records.error());
    const auto before = records->size();
    std::erase_if(*records, [&](const R& r) { return r.id == id; });
    if (records->size() == before) return base::Fail(kNotFound);
    return WriteLocked(*records);
  }

 private:
  base::Result<std::vector<R>> ReadLocked() const REQUIRES(mu_) {
    auto doc = ReadStoreJson(path_);
    if (!doc) return base::Fail(doc.error());
    if (!*doc) return std::vector<R>();
    return DecodeRecords<R>(**doc);
  }

  base::Status WriteLocked(const std::vector<R>& records) const REQUIRES(mu_) { return WriteStoreJson(path_, RecordsJson(records)); }

  const std::string path_;
  mutable base::Mutex mu_;  // serialises the reads and writes of the file
};

}  // namespace quillo::store
