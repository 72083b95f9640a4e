/*
 * Turns stored provider settings into the address, key and model a client needs. ResolveClientSpec
 * loads the settings, finds the active provider and refuses one that cannot be used; only then
 * does it read the stored key and let ClientSpecOf fill in the address.
 */
#include "app/providers.h"

namespace quillo::app {

bool SpeaksClaude(const store::ProviderConfig& p) { return p.kind == "claude" || (p.kind.empty() && p.id == "claude"); }

ClientSpec ClientSpecOf(const store::ProviderConfig& p, std::string key) {
  std::string base_url = p.base_url.empty() ? std::string(kDefaultProviderBaseUrl) : p.base_url;
  return ClientSpec{base_url, std::move(key), p.model};
}

base::Result<ClientSpec> ResolveClientSpec(store::SettingsStore& settings, store::CredentialStore& credentials) {
  store::Settings s = settings.Load();
  const store::ProviderConfig* p = store::FindProvider(s, s.active_provider);
  if (p == nullptr || s.active_provider.empty()) return base::Fail("no active AI provider configured");
  if (p->model.empty()) return base::Fail("the active AI provider has no model set");
  if (SpeaksClaude(*p)) {
    return base::Fail("the Claude native protocol is not wired into the AI engine yet; switch to an "
                      "OpenAI-compatible provider (custom BaseURL) for now");
  }
  // A key that cannot be read becomes an empty one here, so the failure does not stop the call.
  return ClientSpecOf(*p, credentials.GetSecret("ai:" + p->id).value_or(""));
}

}  // namespace quillo::app
