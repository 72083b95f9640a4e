/*
 * Turns the settings file into a Settings record and back, and derives from it the endpoint, key
 * and model a client uses. LoadFileForUpdate reads, parses and decodes the file and brings its
 * policy to canonical form; Load picks the active provider from that record and lays environment
 * variables over it. Secrets are opened while decoding and sealed again while encoding, so the
 * record in between holds plain text. Keys that Decode does not recognise travel in `extra` and
 * are written back after the known ones.
 */
#include "harness/config/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "base/files.h"
#include "base/format.h"
#include "base/secret.h"

namespace harness::config {

namespace qb = quillo::base;

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The sizes are compared first, so a mere prefix does not match and strncasecmp stays inside both
// views, which need not end in a zero byte.
bool KeyIs(std::string_view key, std::string_view name) {
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0;
}

// Members of `obj` that match none of `known` (ASCII case-insensitively), in file order.
qb::Json Unknown(const qb::Json& obj, std::initializer_list<std::string_view> known) {
  qb::Json extra = qb::Json::object();
  for (const auto& [key, value] : obj.items()) {
    bool is_known = std::any_of(known.begin(), known.end(), [&](std::string_view k) { return KeyIs(key, k); });
    if (!is_known) extra[key] = value;
  }
  return extra;
}

// Must run after the known members are written: a key already in `out` wins, so an extra can never
// replace a value the record holds.
void AppendExtra(qb::Json& out, const qb::Json& extra) {
  if (!extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) {
    if (!out.contains(key)) out[key] = value;
  }
}

// An absent or null key leaves `out` as it was. One element that is not a string fails the whole
// list, by which time `out` may hold the elements before it.
qb::Status GetStrings(const qb::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const qb::Json* v = qb::JsonField(obj, key);
  if (v == nullptr || v->is_null()) return qb::Ok();
  if (!v->is_array()) return qb::Fail("json: field " + qb::Quote(key) + ": want list of strings");
  out.clear();
  for (const qb::Json& item : *v) {
    if (!item.is_string()) return qb::Fail("json: field " + qb::Quote(key) + ": want list of strings");
    out.push_back(item.get<std::string>());
  }
  return qb::Ok();
}

// Replaces a secret by its opened text in place. An empty value means no secret and is left alone;
// on failure the value is unchanged and the error says whose secret it was.
qb::Status OpenInto(std::string_view what, std::string& value) {
  if (value.empty()) return qb::Ok();
  qb::Result<std::string> plain = qb::OpenSecret(value);
  if (!plain) return qb::Fail(qb::Error::Wrap(what, plain.error()));
  value = std::move(*plain);
  return qb::Ok();
}

qb::Result<Provider> DecodeProvider(const std::string& name, const qb::Json& j) {
  Provider p;
  if (j.is_null()) return p;
  if (!j.is_object()) return qb::Fail("json: provider " + qb::Quote(name) + ": want object");
  // The braced list runs all four readers before the loop looks at any status, so with several bad
  // fields the first in this order is the one reported.
  for (auto st : {qb::JsonGet(j, "type", p.type), qb::JsonGet(j, "base_url", p.base_url),
                  qb::JsonGet(j, "api_key", p.api_key), GetStrings(j, "models", p.models)}) {
    if (!st) return qb::Fail(st.error());
  }
  // Needs p.api_key already read by the list above; from here on the record holds the plain key.
  if (auto st = OpenInto("provider " + qb::Quote(name) + " api_key", p.api_key); !st) return qb::Fail(st.error());
  p.extra = Unknown(j, {"type", "base_url", "api_key", "models"});
  return p;
}

qb::Result<Plugin> DecodePlugin(const qb::Json& j) {
  Plugin p;
  if (j.is_null()) return p;
  if (!j.is_object()) return qb::Fail("json: plugins: want objects");
  for (auto st : {qb::JsonGet(j, "name", p.name), GetStrings(j, "command", p.command), qb::JsonGet(j, "url", p.url),
                  qb::JsonGet(j, "token", p.token), qb::JsonGet(j, "timeout", p.timeout)}) {
    if (!st) return qb::Fail(st.error());
  }
  // The plug-in has no key of its own in the file, so its name, read just before, identifies it in
  // the error.
  if (auto st = OpenInto("plugin " + qb::Quote(p.name) + " token", p.token); !st) return qb::Fail(st.error());
  p.extra = Unknown(j, {"name", "command", "url", "token", "timeout"});
  return p;
}

// An empty secret stays an empty string rather than becoming a sealed empty text.
qb::Result<std::string> Sealed(std::string_view plain) {
  if (plain.empty()) return std::string();
  return qb::SealSecret(plain);
}

}  // namespace

bool Provider::AddModel(std::string_view model) {
  if (std::find(models.begin(), models.end(), model) != models.end()) return false;
  models.emplace_back(model);
  return true;
}

std::string Home() {
  std::string env = Getenv("YUQ_HOME");
  if (!env.empty()) return env;
  std::string home = Getenv("HOME");
  // The password database is asked only when HOME is unset or empty; if that gives nothing either,
  // the folder is relative to the working directory.
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return ".yuq";
  return home + "/.yuq";
}

std::string Path() { return Home() + "/settings.json"; }

// Only the first slash separates, so a model name may contain more of them: "a/b/c" gives "a" and
// "b/c".
std::pair<std::string, std::string> SplitDefault(std::string_view def) {
  size_t slash = def.find('/');
  if (slash == std::string_view::npos) return {std::string(def), ""};
  return {std::string(def.substr(0, slash)), std::string(def.substr(slash + 1))};
}

// Parts are separated by "|", may stand in any order and have spaces around them; unknown parts
// beside a known one are ignored. "read-workspace | x" gives {false, true}.
std::pair<bool, bool> ParsePolicy(std::string_view text) {
  std::string_view t = qb::TrimSpace(text);
  if (t.empty() || t == "off") return {false, false};
  bool write = false, read = false, known = false;
  size_t i = 0;
  // The last part sets j to t.size() and so i to t.size() + 1, which ends the loop. With i equal
  // to t.size(), after a trailing "|", the empty last part is still looked at and ignored.
  while (i <= t.size()) {
    size_t j = t.find('|', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view part = qb::TrimSpace(t.substr(i, j - i));
    if (part == "write-workspace") write = known = true;
    if (part == "read-workspace") read = known = true;
    i = j + 1;
  }
  // A text with no known part falls back to the write limit instead of to no limit, so a misspelt
  // policy still restricts writing.
  if (!known) return {true, false};
  return {write, read};
}

// Goes through ParsePolicy, so its fallback shows here too: an unknown text such as "x" becomes
// "write-workspace".
std::string NormalizePolicy(std::string_view text) {
  auto [write, read] = ParsePolicy(text);
  if (write && read) return "write-workspace|read-workspace";
  if (write) return "write-workspace";
  if (read) return "read-workspace";
  return "off";
}

// Members at their default are left out to keep the file short, except "providers" and each
// provider's "base_url", which are written even when empty. A secret that cannot be sealed fails
// the whole encoding, so it is never written in plain form.
qb::Result<std::string> Encode(const Settings& s) {
  qb::Json j = qb::Json::object();
  qb::Json providers = qb::Json::object();
  for (const auto& [name, p] : s.providers) {
    qb::Json pj = qb::Json::object();
    if (!p.type.empty()) pj["type"] = p.type;
    pj["base_url"] = p.base_url;
    if (!p.api_key.empty()) {
      qb::Result<std::string> sealed = Sealed(p.api_key);
      if (!sealed) return qb::Fail(qb::Error::Wrap("seal api_key of provider " + qb::Quote(name), sealed.error()));
      pj["api_key"] = *sealed;
    }
    if (!p.models.empty()) pj["models"] = p.models;
    AppendExtra(pj, p.extra);
    providers[name] = std::move(pj);
  }
  j["providers"] = std::move(providers);
  if (!s.default_model.empty()) j["default"] = s.default_model;
  // Tests whether a value is present, not whether it is true: an explicit false is written back.
  if (s.mouse) j["mouse"] = *s.mouse;
  if (!s.system_prompt.empty()) j["system_prompt"] = s.system_prompt;
  if (s.max_steps != 0) j["max_steps"] = s.max_steps;
  if (!s.policy.empty()) j["policy"] = s.policy;
  if (s.auto_approve) j["auto_approve"] = true;
  // An empty but present list is written as [], which keeps it distinct from an absent key.
  if (s.plugins) {
    qb::Json list = qb::Json::array();
    for (const Plugin& p : *s.plugins) {
      qb::Json pj = qb::Json::object();
      if (!p.name.empty()) pj["name"] = p.name;
      if (!p.command.empty()) pj["command"] = p.command;
      if (!p.url.empty()) pj["url"] = p.url;
      if (!p.token.empty()) {
        qb::Result<std::string> sealed = Sealed(p.token);
        if (!sealed) return qb::Fail(qb::Error::Wrap("seal token of plugin " + qb::Quote(p.name), sealed.error()));
        pj["token"] = *sealed;
      }
      if (p.timeout != 0) pj["timeout"] = p.timeout;
      AppendExtra(pj, p.extra);
      list.push_back(std::move(pj));
    }
    j["plugins"] = std::move(list);
  }
  AppendExtra(j, s.extra);
  return qb::JsonIndent(j, "  ") + "\n";
}

// A null document gives a default record; any member of the wrong shape fails the whole decode,
// with no partial record returned.
qb::Result<Settings> Decode(const qb::Json& j) {
  Settings s;
  if (j.is_null()) return s;
  if (!j.is_object()) return qb::Fail("json: want a settings object");
  for (auto st : {qb::JsonGet(j, "default", s.default_model), qb::JsonGet(j, "system_prompt", s.system_prompt),
                  qb::JsonGet(j, "max_steps", s.max_steps), qb::JsonGet(j, "policy", s.policy),
                  qb::JsonGet(j, "auto_approve", s.auto_approve)}) {
    if (!st) return qb::Fail(st.error());
  }
  // Read apart from the other fields because the optional must stay unset when the key is absent
  // or null.
  if (const qb::Json* m = qb::JsonField(j, "mouse"); m != nullptr && !m->is_null()) {
    bool mouse = false;
    if (auto st = qb::JsonGet(j, "mouse", mouse); !st) return qb::Fail(st.error());
    s.mouse = mouse;
  }
  if (const qb::Json* p = qb::JsonField(j, "providers"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return qb::Fail("json: field \"providers\": want object");
    for (const auto& [name, pj] : p->items()) {
      qb::Result<Provider> prov = DecodeProvider(name, pj);
      if (!prov) return qb::Fail(prov.error());
      s.providers[name] = std::move(*prov);
    }
  }
  if (const qb::Json* p = qb::JsonField(j, "plugins"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return qb::Fail("json: field \"plugins\": want list");
    std::vector<Plugin> list;
    for (const qb::Json& pj : *p) {
      qb::Result<Plugin> plugin = DecodePlugin(pj);
      if (!plugin) return qb::Fail(plugin.error());
      list.push_back(std::move(*plugin));
    }
    s.plugins = std::move(list);
  }
  // This list must name every key read above. One left out would also land in `extra`, and would
  // come back on the next save whenever Encode omits the member for being at its default.
  s.extra = Unknown(j, {"providers", "default", "mouse", "system_prompt", "max_steps", "policy", "auto_approve",
                        "plugins"});
  return s;
}

// Encoding is finished before the file is touched, so a sealing failure leaves the existing
// settings in place.
qb::Status Settings::Save() const {
  if (auto st = qb::MakeDirs(Home(), 0755); !st) return qb::Fail(qb::Error::Wrap("create config dir", st.error()));
  qb::Result<std::string> data = Encode(*this);
  if (!data) return qb::Fail(data.error());
  return qb::WriteFileAtomic(Path(), *data, 0600);
}

// The returned pointer refers to an entry of `providers`, so this record must outlive the result
// and keep that entry.
ActiveProvider Settings::Active() const {
  auto [name, model] = SplitDefault(default_model);
  if (!name.empty()) {
    if (auto it = providers.find(name); it != providers.end()) {
      if (model.empty() && !it->second.models.empty()) model = it->second.models.front();
      return ActiveProvider{.name = name, .provider = &it->second, .model = model};
    }
  }
  // Reached when no default is set or it names an unknown provider. The model part of the default
  // is dropped as well: "x/m" with only provider "a" gives "a" and its first model.
  if (!providers.empty()) {
    const auto& [first, p] = *providers.begin();  // std::map: byte order
    return ActiveProvider{.name = first, .provider = &p, .model = p.models.empty() ? "" : p.models.front()};
  }
  return ActiveProvider{.name = "default", .provider = nullptr, .model = ""};
}

std::vector<std::string> Settings::SortedProviderNames() const {
  std::vector<std::string> names;
  // The map iterates in byte order of its keys, so no sort is needed.
  for (const auto& [name, p] : providers) names.push_back(name);
  return names;
}

qb::Result<Settings> LoadFileForUpdate() {
  std::string path = Path();
  qb::Result<std::string> data = qb::ReadFile(path);
  if (!data) {
    // A missing file is not an error: it gives a default record, whose policy stays empty.
    if (qb::Is(data.error(), qb::kFileNotFound)) return Settings{};
    return qb::Fail(qb::Error::Wrap("read " + path, data.error()));
  }
  qb::Result<qb::Json> parsed = qb::JsonParse(*data);
  if (!parsed) return qb::Fail(qb::Error::Wrap("parse " + path, parsed.error()));
  qb::Result<Settings> s = Decode(*parsed);
  if (!s) return qb::Fail(qb::Error::Wrap("parse " + path, s.error()));
  if (s->policy.empty()) {
    s->policy = "off";  // in memory only
  } else {
    std::string canonical = NormalizePolicy(s->policy);
    // Compared with the trimmed text, so surrounding spaces alone cause no rewrite, while
    // "read-workspace|write-workspace" is saved in the canonical order.
    bool rewrite = canonical != qb::TrimSpace(s->policy);
    s->policy = canonical;
    // A failed save is ignored: the record in memory is already canonical and the caller can go on
    // with it.
    if (rewrite) (void)s->Save();
  }
  return s;
}

// Later sources win: built-in defaults, then the non-empty members of the active provider, then
// non-empty environment variables, which apply even when no provider is configured.
qb::Result<ClientConfig> Load() {
  qb::Result<Settings> s = LoadFileForUpdate();
  if (!s) return qb::Fail(s.error());
  // Points into `s`, which therefore has to stay alive until the fields are copied below.
  ActiveProvider a = s->Active();
  ClientConfig c{.provider = a.name, .base_url = std::string(kDefaultBaseUrl), .api_key = {},
                 .model = std::string(kDefaultModel)};
  if (a.provider != nullptr) {
    if (!a.provider->base_url.empty()) c.base_url = a.provider->base_url;
    c.api_key = a.provider->api_key;
    if (!a.model.empty()) c.model = a.model;
  }
  if (std::string v = Getenv("OPENAI_BASE_URL"); !v.empty()) c.base_url = v;
  if (std::string v = Getenv("OPENAI_API_KEY"); !v.empty()) c.api_key = v;
  if (std::string v = Getenv("YUQ_MODEL"); !v.empty()) c.model = v;
  return c;
}

}  // namespace harness::config
