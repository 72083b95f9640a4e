// The AI providers as the settings and the assistant both read them: a provider's client
// settings (address, stored key, model) and the active one, read anew on every call.
//
// Thread safety: free functions over stores that guard themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/credential_store.h"
#include "store/settings.h"
#include "store/settings_store.h"

namespace quillo::app {

struct ClientSpec {
  std::string base_url, key, model;
  bool operator==(const ClientSpec&) const = default;
};

// The address used for a provider without one.
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://api.openai.com/v1";

// A provider speaking the Claude protocol, which the engine does not: kind "claude", or the
// provider of id "claude" with no kind.
bool SpeaksClaude(const store::ProviderConfig& p);
// A provider's client settings with its stored key: the default address when it names none.
ClientSpec ClientSpecOf(const store::ProviderConfig& p, std::string key);
// The active provider of the settings as (base URL, key, model), read anew on every call.
base::Result<ClientSpec> ResolveClientSpec(store::SettingsStore& settings, store::CredentialStore& credentials);

}  // namespace quillo::app
