// The agent library's own configuration: "settings.json" in its home folder (providers, the
// default provider and model, system prompt, step limit, file-sandbox policy, automatic
// approval, plug-in entries), and the policy texts.
//
// Reading keeps members this program does not know and tells an absent "plugins" key from
// an empty list (an empty list switches plug-in discovery off); Save writes them back. The
// file is replaced atomically with mode 0600; provider keys and plug-in tokens are sealed
// at rest (base/secret.h), plain values typed into the file still read, and callers only
// ever see plain values.
//
// Thread safety: a Settings record is a plain value owned by its caller; the free
// functions may be called from any thread (the file is read anew by every call).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace harness::config {

struct Provider {
  std::string type;
  std::string base_url;
  std::string api_key;  // plain in memory, sealed in the file
  std::vector<std::string> models;
  quillo::base::Json extra = quillo::base::Json::object();  // members we do not know

  // Appends `model` unless listed; true when it did.
  bool AddModel(std::string_view model);
};

struct Plugin {
  std::string name;
  std::vector<std::string> command;
  std::string url;
  std::string token;  // plain in memory, sealed in the file
  std::int64_t timeout = 0;  // seconds per call
  quillo::base::Json extra = quillo::base::Json::object();
};

struct ActiveProvider {
  std::string name;
  const Provider* provider = nullptr;  // points into the Settings record
  std::string model;
};

struct Settings {
  std::map<std::string, Provider> providers;
  std::string default_model;  // "default": provider "/" model
  std::optional<bool> mouse;
  std::string system_prompt;
  std::int64_t max_steps = 0;
  std::string policy;
  bool auto_approve = false;
  std::optional<std::vector<Plugin>> plugins;  // nullopt: the key was absent
  quillo::base::Json extra = quillo::base::Json::object();

  // Writes the record to Path().
  quillo::base::Status Save() const;
  // The default provider and model; see the .cc for the fallbacks.
  ActiveProvider Active() const;
  std::vector<std::string> SortedProviderNames() const;
};

// YUQ_HOME when set and non-empty, else ~/.yuq, else ".yuq".
std::string Home();
// Home() + "/settings.json".
std::string Path();

quillo::base::Result<Settings> LoadFileForUpdate();

struct ClientConfig {
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
};
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "gpt-4o";
// The active provider with the defaults and the OPENAI_BASE_URL, OPENAI_API_KEY and
// YUQ_MODEL overrides.
quillo::base::Result<ClientConfig> Load();

// "provider/model" at the first "/"; without one the model is empty.
std::pair<std::string, std::string> SplitDefault(std::string_view def);

// (write limit, read limit) of a policy text.
std::pair<bool, bool> ParsePolicy(std::string_view text);
// "write-workspace|read-workspace", "write-workspace", "read-workspace" or "off".
std::string NormalizePolicy(std::string_view text);

// The record's JSON form and back (used by Save and LoadFileForUpdate).
quillo::base::Result<std::string> Encode(const Settings& s);
quillo::base::Result<Settings> Decode(const quillo::base::Json& j);

}  // namespace harness::config
