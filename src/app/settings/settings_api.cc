/*
 * Serves the settings page by loading the stored settings, changing that copy and saving it whole.
 * Since a save replaces everything, the operations that may write hold write_mu_ from the load to
 * the save; otherwise two of them could overwrite each other's changes. Provider keys live in the
 * credential store, and the page learns only whether one exists. Incoming values are trimmed,
 * clamped or checked on the way in, and a changed host key policy is put into effect after it has
 * been saved.
 */
#include "app/settings/settings_api.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/ids.h"

namespace quillo::app {
namespace {

// Sizes outside these ranges are moved to the nearest end: a font size of 4 becomes 8, and 40
// becomes 32.
constexpr int kMinFontSize = 8, kMaxFontSize = 32;
constexpr int kMinScrollback = 100, kMaxScrollback = 100000;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An unknown or empty kind becomes "local".
std::string DirKind(const std::string& kind) { return kind == "local" || kind == "remote" ? kind : "local"; }

// Trimmed paths, empty ones and repeats dropped (the first one wins), kinds made known.
std::vector<store::SmartDir> CleanDirs(const std::vector<store::SmartDir>& dirs) {
  std::vector<store::SmartDir> out;
  std::set<std::string> taken;
  for (const auto& d : dirs) {
    std::string path = Trimmed(d.path);
    // The insert both tests and records the path. Given "/srv ", "" and "/srv", only the first is
    // kept, as "/srv" with its own kind; the same path under another kind is also a repeat.
    if (path.empty() || !taken.insert(path).second) continue;
    out.push_back({path, DirKind(d.kind)});
  }
  return out;
}

// Only these two policies exist; anything else would silently mean trust on first use.
base::Status CheckHostKeyPolicy(const std::string& policy) {
  // Empty is accepted because Update reads it as no change.
  if (policy.empty() || policy == "tofu" || policy == "strict") return base::Ok();
  return base::Fail("host key policy " + base::Quote(policy) + ": want \"tofu\" or \"strict\"");
}

}  // namespace

// Takes a flag instead of the key, so the secret itself does not enter the view.
ProviderConfigView ProviderViewOf(const store::ProviderConfig& p, bool has_key) {
  return ProviderConfigView{.id = p.id,
                            .name = p.name,
                            .kind = p.kind,
                            .base_url = p.base_url,
                            .model = p.model,
                            .models = p.models,
                            .context = p.context,
                            .has_key = has_key};
}

// Tells a failed read from an empty key: the first is an error, the second is false. Get relies on
// this difference before it drops a provider.
base::Result<bool> SettingsAPI::HasKey(const std::string& provider_id) const {
  auto key = credential_store_.GetSecret("ai:" + provider_id);
  if (!key) return base::Fail(key.error());
  return !key->empty();
}

// Takes no lock; callers hold write_mu_ already, from before their load.
base::Status SettingsAPI::Save(const store::Settings& s) { return settings_store_.Save(s); }

base::Result<SettingsView> SettingsAPI::Get() {
  // Needed although this is a read, because the clean-up below may save.
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  // Providers earlier versions made by themselves go once their key is gone; a key that
  // cannot be read drops nothing.
  bool dropped = false;
  std::vector<store::ProviderConfig> kept;
  for (auto& p : s.providers) {
    if (store::IsLegacyProviderId(p.id)) {
      auto has = HasKey(p.id);
      // Both tests matter: the read must have succeeded and found no key.
      if (has && !*has) {
        // Cleared together with the provider, so the active id does not name an entry that is
        // gone.
        if (s.active_provider == p.id) s.active_provider.clear();
        dropped = true;
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  s.providers = std::move(kept);
  // A failed save is ignored: the view below is built from the cleaned copy, and the next call can
  // repeat the clean-up.
  if (dropped) (void)Save(s);

  SettingsView v;
  v.active_provider = s.active_provider;
  v.theme = s.theme;
  v.language = s.language;
  v.host_key_policy = s.host_key_policy;
  v.custom_accent = s.custom_accent;
  v.custom_mode = s.custom_mode;
  v.ai_default_mode = s.ai_default_mode;
  v.terminal_font_size = s.terminal_font_size;
  v.terminal_scrollback = s.terminal_scrollback;
  for (const auto& p : s.providers) {
    auto has = HasKey(p.id);
    // For display, a key that cannot be read counts as no key.
    v.providers.push_back(ProviderViewOf(p, has && *has));
  }
  return v;
}

// Merges the view into the stored settings instead of replacing them, so parts the view does not
// carry, such as smart commands and browser favourites, survive.
base::Status SettingsAPI::Update(const SettingsView& view) {
  // Checked before anything is loaded or changed, so a bad policy rejects the whole update.
  if (auto ok = CheckHostKeyPolicy(view.host_key_policy); !ok) return ok;
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  // An empty string means "leave as it is", so these fields cannot be cleared through Update.
  auto replace = [](std::string& stored, const std::string& given) {
    if (!given.empty()) stored = given;
  };
  replace(s.active_provider, view.active_provider);
  replace(s.theme, view.theme);
  replace(s.language, view.language);
  replace(s.host_key_policy, view.host_key_policy);
  replace(s.custom_accent, view.custom_accent);
  replace(s.custom_mode, view.custom_mode);
  // Any other mode, including an empty one, leaves the stored mode alone.
  if (view.ai_default_mode == "auto" || view.ai_default_mode == "review") s.ai_default_mode = view.ai_default_mode;
  // Zero means "not given"; without this test it would be clamped up to the minimum.
  if (view.terminal_font_size != 0) s.terminal_font_size = std::clamp(view.terminal_font_size, kMinFontSize, kMaxFontSize);
  if (view.terminal_scrollback != 0) {
    s.terminal_scrollback = std::clamp(view.terminal_scrollback, kMinScrollback, kMaxScrollback);
  }
  // Providers missing from the view stay stored. For a known id the fields are overwritten even
  // when empty, so a model or address can be cleared; only the kind keeps its old value when none
  // is given.
  for (const auto& p : view.providers) {
    if (store::ProviderConfig* stored = store::FindProvider(s, p.id)) {
      stored->name = p.name;
      stored->base_url = p.base_url;
      stored->model = p.model;
      stored->models = p.models;
      stored->context = p.context;
      if (!p.kind.empty()) stored->kind = p.kind;
    } else {
      s.providers.push_back(store::ProviderConfig{.id = p.id,
                                                  .name = p.name,
                                                  .kind = p.kind,
                                                  .base_url = p.base_url,
                                                  .model = p.model,
                                                  .models = p.models,
                                                  .context = p.context});
    }
  }
  // On failure the policy in effect stays as it was, matching what is still stored.
  if (auto ok = Save(s); !ok) return ok;
  // Uses the merged value, since the view's own may be empty.
  apply_host_key_policy_(s.host_key_policy);
  return base::Ok();
}

base::Result<std::vector<store::SmartCommand>> SettingsAPI::GetSmartCommands() {
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  // Saves only when the built-in command had to be put in; the list is returned even if that save
  // fails.
  if (store::EnsureBuiltinClaude(s.smart_commands)) (void)Save(s);
  return s.smart_commands;
}

base::Status SettingsAPI::SetSmartCommands(const std::vector<store::SmartCommand>& commands) {
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  // Makes sure the built-in exists before the loop below copies it over.
  store::EnsureBuiltinClaude(s.smart_commands);
  std::vector<store::SmartCommand> list;
  // Built-in entries come from the store and not from the caller, so a list sent without them does
  // not delete them. They also end up first.
  for (const auto& c : s.smart_commands) {
    if (c.builtin) list.push_back(c);
  }
  for (const auto& given : commands) {
    store::SmartCommand c;
    c.command = Trimmed(given.command);
    // An entry without a command is skipped, whatever its other fields hold.
    if (c.command.empty()) continue;
    c.id = Trimmed(given.id);
    // A given entry may not take the built-in's id, because AddSmartDir and RemoveSmartDir find
    // commands by id and would then have two candidates.
    if (c.id.empty() || c.id == store::kBuiltinClaudeId) c.id = base::NewUuid();
    c.name = Trimmed(given.name);
    c.dirs = CleanDirs(given.dirs);
    c.background = given.background;
    list.push_back(std::move(c));
  }
  s.smart_commands = std::move(list);
  return Save(s);
}

base::Status SettingsAPI::AddSmartDir(const std::string& command_id, const std::string& path,
                                      const std::string& kind) {
  std::string clean = Trimmed(path);
  if (clean.empty()) return base::Fail("empty path");
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  // Lets a directory be added to the built-in command even if the store does not hold it yet.
  store::EnsureBuiltinClaude(s.smart_commands);
  auto it = std::ranges::find_if(s.smart_commands, [&](const store::SmartCommand& c) { return c.id == command_id; });
  if (it == s.smart_commands.end()) return base::Fail("unknown smart command");
  // Adding a path twice succeeds without a write, and the kind stored first stays.
  if (std::ranges::any_of(it->dirs, [&](const store::SmartDir& d) { return d.path == clean; })) return base::Ok();
  it->dirs.push_back({clean, DirKind(kind)});
  return Save(s);
}

base::Status SettingsAPI::RemoveSmartDir(const std::string& command_id, const std::string& path) {
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  auto it = std::ranges::find_if(s.smart_commands, [&](const store::SmartCommand& c) { return c.id == command_id; });
  // An unknown command or path removes nothing and is not an error.
  if (it != s.smart_commands.end()) std::erase_if(it->dirs, [&](const store::SmartDir& d) { return d.path == path; });
  return Save(s);
}

// An empty string stands for "nothing chosen": it is returned when there is no desktop application
// to show a dialog and when the dialog gives no folder.
base::Result<std::string> SettingsAPI::PickDirectory(const std::string& title) {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return std::string();
  framework::DialogOptions opts;
  opts.title = title;
  auto chosen = desktop->dialogs().OpenFolder(opts);
  if (!chosen) return std::string();
  return *chosen;
}

base::Result<BrowserSettings> SettingsAPI::GetBrowserSettings() {
  // A single load with no save after it, so write_mu_ is not needed.
  store::Settings s = settings_store_.Load();
  return BrowserSettings{.home = s.browser_home, .favorites = s.browser_favs};
}

base::Status SettingsAPI::SetBrowserSettings(const BrowserSettings& settings) {
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  s.browser_home = Trimmed(settings.home);
  // The given list replaces the old favourites completely; an empty list removes them all.
  s.browser_favs.clear();
  std::set<std::string> seen;
  for (const auto& f : settings.favorites) {
    std::string fav = Trimmed(f);
    // The set keeps its own copy of the text, so moving the string afterwards does not disturb
    // later checks. The first of several equal favourites sets the position.
    if (!fav.empty() && seen.insert(fav).second) s.browser_favs.push_back(std::move(fav));
  }
  return Save(s);
}

}  // namespace quillo::app
