// The program's settings record ("settings.json") with its providers and smart commands,
// the defaults and the helpers the settings service and the assistant share. API keys are
// never part of it; they are secrets "ai:" + provider id in the credential store.
//
// Plain values; copy freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo::store {

// One OpenAI-compatible chat endpoint.
struct ProviderConfig {
  std::string id;
  std::string name;
  std::string kind;  // "openai" (also when empty) or "claude"
  std::string base_url;
  std::string model;
  std::vector<std::string> models;
  std::int64_t context = 0;  // tokens; 0 means unknown
};

struct SmartDir {
  std::string path;
  std::string kind;  // "local" or "remote"
};

// A command the page types into a terminal from the session header.
struct SmartCommand {
  std::string id;  // "claude" for the built-in one, else a UUID
  std::string name;
  std::string command;
  std::vector<SmartDir> dirs;
  bool builtin = false;
  bool background = false;
};

struct Settings {
  std::string active_provider;
  std::vector<ProviderConfig> providers;  // written as null when empty
  std::string theme;
  std::string language;
  std::string host_key_policy;  // "tofu" or "strict"
  std::string custom_accent;
  std::string custom_mode;
  std::string ai_default_mode;
  std::vector<SmartCommand> smart_commands;
  std::string browser_home;
  std::vector<std::string> browser_favs;
  int terminal_font_size = 0;   // 8 to 32; 0 is unset
  int terminal_scrollback = 0;  // 100 to 100000; 0 is unset
};

inline constexpr std::string_view kDefaultTheme = "dark";
inline constexpr std::string_view kDefaultLanguage = "zh";
inline constexpr std::string_view kDefaultHostKeyPolicy = "tofu";
inline constexpr std::string_view kBuiltinClaudeId = "claude";

// Theme "dark", language "zh", host-key policy "tofu", everything else empty.
Settings DefaultSettings();

// The built-in smart command: "claude", "Claude", "claude", built-in.
SmartCommand BuiltinClaude();
// Puts BuiltinClaude at the front unless a command with id "claude" exists; true when it
// changed the list.
bool EnsureBuiltinClaude(std::vector<SmartCommand>& commands);

// The first provider with exactly this id, or nullptr.
const ProviderConfig* FindProvider(const Settings& s, std::string_view id);
ProviderConfig* FindProvider(Settings& s, std::string_view id);

// "claude", "openai" and "custom": provider entries earlier versions made by themselves.
bool IsLegacyProviderId(std::string_view id);

base::Json ToJson(const ProviderConfig& p);
base::Status FromJson(const base::Json& j, ProviderConfig& out);
base::Json ToJson(const SmartDir& d);
base::Status FromJson(const base::Json& j, SmartDir& out);
base::Json ToJson(const SmartCommand& c);
base::Status FromJson(const base::Json& j, SmartCommand& out);
base::Json ToJson(const Settings& s);
// Decodes over `out`: members absent from `j` keep their value in `out`.
base::Status FromJson(const base::Json& j, Settings& out);

}  // namespace quillo::store
