#include "store/settings_store.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "store/store_file.h"

namespace quillo::store {
namespace {

// The record in `text`, or the decode error.
base::Result<Settings> Decode(const std::string& text) {
  auto doc = base::JsonParse(text);
  if (!doc) return base::Fail(doc.error());
  Settings s;
  if (auto ok = FromJson(*doc, s); !ok) return base::Fail(ok.error());
  return s;
}

}  // namespace

SettingsStore::SettingsStore(std::string path, const base::Logger* log) : path_(std::move(path)), log_(log) {}

Settings SettingsStore::Load() const {
  base::MutexLock lock(&mu_);
  auto text = ReadStoreFile(path_);
  if (!text) {
    if (log_ != nullptr) {
      log_->Warn("settings file unreadable; using defaults", {{"path", path_}, {"err", text.error().message()}});
    }
    return DefaultSettings();
  }
  if (!*text) return DefaultSettings();
  auto s = Decode(**text);
  if (!s) {
    if (log_ != nullptr) {
      log_->Warn("settings file damaged; using defaults", {{"path", path_}, {"err", s.error().message()}});
    }
    return DefaultSettings();
  }
  if (s->language.empty()) s->language = kDefaultLanguage;
  if (s->theme.empty()) s->theme = kDefaultTheme;
  if (s->host_key_policy.empty()) s->host_key_policy = kDefaultHostKeyPolicy;
  return std::move(*s);
}

base::Status SettingsStore::Save(const Settings& s) {
  base::MutexLock lock(&mu_);
  // A damaged file is about to be replaced: keep it first. If the copy cannot be made the
  // save is refused rather than losing the only trace of the old settings.
  if (auto current = ReadStoreFile(path_); current && *current && !Decode(**current)) {
    std::string bad = damaged_copy_path();
    if (auto ok = base::WriteFileAtomic(bad, **current, kStoreFileMode); !ok) {
      return base::Fail(base::Error::Wrap("keep damaged settings file", ok.error()));
    }
    if (log_ != nullptr) log_->Warn("kept damaged settings file", {{"path", bad}});
  }
  return WriteStoreJson(path_, ToJson(s));
}

}  // namespace quillo::store
