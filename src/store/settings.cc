/*
 * Builds the default settings and the built-in smart command, looks up providers, and turns the
 * settings record into JSON and back. The conversions nest: the Settings pair handles its
 * providers and smart commands as record lists, and a smart command does the same with its
 * directories. Several encoders leave out empty or zero members, so decoding relies on the target
 * already holding those values, as a freshly made record does.
 */
#include "store/settings.h"

#include <algorithm>

#include "store/record_json.h"

namespace quillo::store {

using base::Json;
using base::JsonGet;

// The smart command list stays empty here; the built-in command gets in only through
// EnsureBuiltinClaude.
Settings DefaultSettings() {
  Settings s;
  s.theme = kDefaultTheme;
  s.language = kDefaultLanguage;
  s.host_key_policy = kDefaultHostKeyPolicy;
  return s;
}

SmartCommand BuiltinClaude() {
  SmartCommand c;
  c.id = kBuiltinClaudeId;
  c.name = "Claude";
  c.command = "claude";
  c.builtin = true;
  return c;
}

// Only the id is compared, so an entry with id "claude" counts as present whatever its command or
// flags, and is left as it stands. A second call on the same list returns false.
bool EnsureBuiltinClaude(std::vector<SmartCommand>& commands) {
  bool present =
      std::any_of(commands.begin(), commands.end(), [](const SmartCommand& c) { return c.id == kBuiltinClaudeId; });
  if (present) return false;
  // Inserting at the front shifts the whole vector, so pointers and iterators into it are invalid
  // afterwards.
  commands.insert(commands.begin(), BuiltinClaude());
  return true;
}

// The pointer leads into `s.providers` and is good only until that vector changes or `s` goes
// away. With duplicate ids the earlier entry hides the later one.
const ProviderConfig* FindProvider(const Settings& s, std::string_view id) {
  for (const ProviderConfig& p : s.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

ProviderConfig* FindProvider(Settings& s, std::string_view id) {
  // The cast to const picks the other overload; without it this function would call itself without
  // end. Dropping const from the result is allowed because `s` itself is not const.
  return const_cast<ProviderConfig*>(FindProvider(static_cast<const Settings&>(s), id));
}

bool IsLegacyProviderId(std::string_view id) { return id == "claude" || id == "openai" || id == "custom"; }

Json ToJson(const ProviderConfig& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  if (!p.kind.empty()) j["kind"] = p.kind;
  j["baseUrl"] = p.base_url;
  j["model"] = p.model;
  if (!p.models.empty()) j["models"] = p.models;
  if (p.context != 0) j["context"] = p.context;
  return j;
}

// The braced list runs every getter, in order, before FirstError sees the results. A bad "name"
// therefore does not stop "model" from being decoded, and on failure `out` may be partly filled.
base::Status FromJson(const Json& j, ProviderConfig& out) {
  return DecodeObject(j, [&] {
    return FirstError({JsonGet(j, "id", out.id), JsonGet(j, "name", out.name), JsonGet(j, "kind", out.kind),
                       JsonGet(j, "baseUrl", out.base_url), JsonGet(j, "model", out.model),
                       GetStrings(j, "models", out.models), JsonGet(j, "context", out.context)});
  });
}

Json ToJson(const SmartDir& d) {
  Json j = Json::object();
  j["path"] = d.path;
  j["kind"] = d.kind;
  return j;
}

base::Status FromJson(const Json& j, SmartDir& out) {
  return DecodeObject(j, [&] { return FirstError({JsonGet(j, "path", out.path), JsonGet(j, "kind", out.kind)}); });
}

Json ToJson(const SmartCommand& c) {
  Json j = Json::object();
  j["id"] = c.id;
  if (!c.name.empty()) j["name"] = c.name;
  j["command"] = c.command;
  if (!c.dirs.empty()) j["dirs"] = RecordsJson(c.dirs);
  // The flags are written only when true, so a missing key stands for false when the target starts
  // from its member defaults.
  if (c.builtin) j["builtin"] = true;
  if (c.background) j["background"] = true;
  return j;
}

base::Status FromJson(const Json& j, SmartCommand& out) {
  return DecodeObject(j, [&] {
    return FirstError({JsonGet(j, "id", out.id), JsonGet(j, "name", out.name), JsonGet(j, "command", out.command),
                       GetRecords(j, "dirs", out.dirs), JsonGet(j, "builtin", out.builtin),
                       JsonGet(j, "background", out.background)});
  });
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["activeProvider"] = s.active_provider;
  // The key is present even with no providers, so GetRecords has to accept null for such a record
  // to load again.
  j["providers"] = s.providers.empty() ? Json(nullptr) : RecordsJson(s.providers);
  j["theme"] = s.theme;
  j["language"] = s.language;
  j["hostKeyPolicy"] = s.host_key_policy;
  j["customAccent"] = s.custom_accent;
  j["customMode"] = s.custom_mode;
  // From here on unset members are left out, while those above are written even when empty. A
  // cleared browser home thus has no key, and decoding over a record that has one keeps the old
  // value.
  if (!s.ai_default_mode.empty()) j["aiDefaultMode"] = s.ai_default_mode;
  if (!s.smart_commands.empty()) j["smartCommands"] = RecordsJson(s.smart_commands);
  if (!s.browser_home.empty()) j["browserHome"] = s.browser_home;
  if (!s.browser_favs.empty()) j["browserFavorites"] = s.browser_favs;
  if (s.terminal_font_size != 0) j["terminalFontSize"] = s.terminal_font_size;
  if (s.terminal_scrollback != 0) j["terminalScrollback"] = s.terminal_scrollback;
  return j;
}

base::Status FromJson(const Json& j, Settings& out) {
  return DecodeObject(j, [&] {
    return FirstError({JsonGet(j, "activeProvider", out.active_provider), GetRecords(j, "providers", out.providers),
                       JsonGet(j, "theme", out.theme), JsonGet(j, "language", out.language),
                       JsonGet(j, "hostKeyPolicy", out.host_key_policy), JsonGet(j, "customAccent", out.custom_accent),
                       JsonGet(j, "customMode", out.custom_mode), JsonGet(j, "aiDefaultMode", out.ai_default_mode),
                       GetRecords(j, "smartCommands", out.smart_commands), JsonGet(j, "browserHome", out.browser_home),
                       GetStrings(j, "browserFavorites", out.browser_favs),
                       JsonGet(j, "terminalFontSize", out.terminal_font_size),
                       JsonGet(j, "terminalScrollback", out.terminal_scrollback)});
  });
}

}  // namespace quillo::store
