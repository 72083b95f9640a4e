// The settings store on "settings.json": loads and saves the whole `Settings` record. Every
// rule about changing the record belongs to the settings service.
//
// A file that cannot be read or decoded yields the defaults (a warning is logged). Before a
// save replaces a file that does not decode, the damaged file is kept beside it as
// "settings.json.bad", so the user's earlier settings are not lost without a trace.
//
// Thread safety: Load and Save may be called from any thread; each holds the store's lock
// for itself only, so of two load-change-save sequences running at once the later save wins.
#pragma once

#include <string>

#include "base/mutex.h"
#include "base/error.h"
#include "base/log.h"
#include "store/settings.h"

namespace quillo::store {

class SettingsStore {
 public:
  // Only records the path; `log` (may be null) must outlive the store.
  explicit SettingsStore(std::string path, const base::Logger* log = nullptr);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::string& path() const { return path_; }
  std::string damaged_copy_path() const { return path_ + ".bad"; }

  // The stored record with empty language, theme and host-key policy defaulted; the defaults
  // for a missing, empty, unreadable or undecodable file. Never writes.
  Settings Load() const;
  // Writes the whole record (atomic replace, mode 0600).
  base::Status Save(const Settings& s);

 private:
  const std::string path_;
  const base::Logger* log_;
  mutable base::Mutex mu_;  // serialises the reads and writes of the file
};

}  // namespace quillo::store
