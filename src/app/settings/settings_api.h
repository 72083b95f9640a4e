// SettingsAPI: the page's road to the settings record: the general view with its partial
// merge, the smart commands and their folders, the browser tab's home page and favourites,
// and a native folder picker.
//
// Every operation loads the whole record, changes it and saves it whole; nothing is cached
// between calls. API keys never leave the back end here: a provider's view only says
// whether one is stored.
//
// Thread safety: every operation may run concurrently; two that change the record at once
// are not serialised against each other, and the later save wins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/api/SettingsAPI.h"
#include "app/api/TestResult.h"
#include "app/frontend.h"
#include "base/error.h"
#include "base/mutex.h"
#include "store/credential_store.h"
#include "store/settings.h"
#include "store/settings_store.h"

namespace quillo::app {

// A stored provider as the page sees it: whether a key is stored, never the key.
ProviderConfigView ProviderViewOf(const store::ProviderConfig& p, bool has_key);

class SettingsAPI {
 public:
  // `apply_host_key_policy` points the SSH host-key checker at a newly saved policy.
  SettingsAPI(Frontend& front, store::SettingsStore& settings, store::CredentialStore& credentials,
              std::function<void(const std::string& policy)> apply_host_key_policy)
      : front_(front),
        settings_store_(settings),
        credential_store_(credentials),
        apply_host_key_policy_(std::move(apply_host_key_policy)) {}

  base::Result<SettingsView> Get();
  // Non-empty texts, a known default mode and non-zero sizes replace what is stored;
  // providers are merged by id.
  base::Status Update(const SettingsView& view);
  base::Result<std::vector<store::SmartCommand>> GetSmartCommands();
  // Replaces the user's commands; the built-in one stays first and unchanged.
  base::Status SetSmartCommands(const std::vector<store::SmartCommand>& commands);
  base::Status AddSmartDir(const std::string& command_id, const std::string& path, const std::string& kind);
  base::Status RemoveSmartDir(const std::string& command_id, const std::string& path);
  // The chosen folder; "" when cancelled, when the dialog fails or before the window exists.
  base::Result<std::string> PickDirectory(const std::string& title);
  base::Result<BrowserSettings> GetBrowserSettings();
  base::Status SetBrowserSettings(const BrowserSettings& settings);

  // AI providers (settings_providers.cc); a provider's key is the secret "ai:" + id.
  base::Result<ProviderConfigView> AddProvider(const ProviderConfigView& view, const std::string& api_key);
  base::Status RemoveProvider(const std::string& id);
  base::Status SetAPIKey(const std::string& id, const std::string& api_key);
  // Never fails: one chat request, bounded in time; the outcome is in the result.
  base::Result<TestResult> TestProvider(const std::string& id);
  base::Result<std::vector<ModelInfo>> ListModels(const std::string& id, const std::string& kind,
                                                  const std::string& base_url, const std::string& api_key);

 private:
  // The stored key of a provider is read as "ai:" + id.
  base::Result<bool> HasKey(const std::string& provider_id) const;
  base::Status Save(const store::Settings& s) REQUIRES(write_mu_);

  Frontend& front_;
  store::SettingsStore& settings_store_;
  store::CredentialStore& credential_store_;
  const std::function<void(const std::string& policy)> apply_host_key_policy_;
  // One load-change-save of the settings file at a time: the page sends one change after
  // another without waiting, and calls run on several threads.
  base::Mutex write_mu_;
};

}  // namespace quillo::app
