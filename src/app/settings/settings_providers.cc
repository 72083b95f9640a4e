// The AI provider operations of the settings service: add, remove, store a key, test with
// one chat request and list the endpoint's models.
#include <algorithm>

#include "app/providers.h"
#include "app/settings/settings_api.h"
#include "base/format.h"
#include "base/ids.h"
#include "harness/llm/client.h"

namespace quillo::app {

namespace {

// Each of the two network calls below starts from a background context, so these limits are the
// only deadline set on them here.
constexpr std::chrono::seconds kTestLimit{60};
constexpr std::chrono::seconds kModelsLimit{30};

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

TestResult Outcome(bool ok, std::string message) {
  TestResult r;
  r.ok = ok;
  r.message = std::move(message);
  return r;
}

}  // namespace

// Cleans the form's fields, then stores the key and the record in that order under the write lock.
// The id is always newly made and the one in the view is ignored, so adding the same form twice
// gives two providers.
base::Result<ProviderConfigView> SettingsAPI::AddProvider(const ProviderConfigView& view, const std::string& api_key) {
  std::string name = Trimmed(view.name);
  if (name.empty()) return base::Fail("provider name is required");
  // Models are trimmed, blanks dropped and repeats removed, keeping first-seen order: " a ", "",
  // "a", "b" becomes a, b.
  std::vector<std::string> models;
  for (const auto& m : view.models) {
    std::string t = Trimmed(m);
    if (!t.empty() && std::ranges::find(models, t) == models.end()) models.push_back(t);
  }
  std::string model = Trimmed(view.model);
  // Keeps the default model inside the list whenever there is one. With a, b and no model given, a
  // is chosen; with c given, the list becomes c, a, b. If both are empty, the provider is saved
  // without a model.
  if (model.empty() && !models.empty()) model = models.front();
  if (!model.empty() && std::ranges::find(models, model) == models.end()) models.insert(models.begin(), model);
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  store::ProviderConfig p{.id = base::NewUuid(),
                          .name = name,
                          .kind = Trimmed(view.kind),
                          .base_url = Trimmed(view.base_url),
                          .model = model,
                          .models = models,
                          .context = view.context};
  s.providers.push_back(p);
  // The first provider becomes active by itself; later ones leave the user's choice alone.
  if (s.active_provider.empty()) s.active_provider = p.id;
  // The key is stored first: a provider is never saved as keyed when its key could not be.
  std::string key = Trimmed(api_key);
  if (!key.empty()) {
    if (auto st = credential_store_.SetSecret("ai:" + p.id, key); !st) return base::Fail(st.error());
  }
  if (auto st = Save(s); !st) {
    // Undoes the key stored just above, since no saved provider would refer to its id. The save
    // error is the one reported, whatever the removal returns.
    if (!key.empty()) (void)credential_store_.RemoveSecret("ai:" + p.id);
    return base::Fail(st.error());
  }
  return ProviderViewOf(p, !key.empty());
}

// An unknown id counts as success and skips the save, so removing twice is harmless.
base::Status SettingsAPI::RemoveProvider(const std::string& id) {
  base::MutexLock lock(&write_mu_);
  store::Settings s = settings_store_.Load();
  auto removed = std::erase_if(s.providers, [&](const store::ProviderConfig& p) { return p.id == id; });
  if (removed == 0) return base::Ok();
  // The active id must not point at the erased entry: it moves to the first one left, or to empty
  // when none remain.
  if (s.active_provider == id) s.active_provider = s.providers.empty() ? "" : s.providers.front().id;
  // Saved first: a failed save must not leave a configured provider without its key.
  if (auto st = Save(s); !st) return st;
  (void)credential_store_.RemoveSecret("ai:" + id);
  return base::Ok();
}

// Touches only the credential store, so the settings record is neither loaded nor checked for the
// id. An empty key means removal.
base::Status SettingsAPI::SetAPIKey(const std::string& id, const std::string& api_key) {
  if (api_key.empty()) return credential_store_.RemoveSecret("ai:" + id);
  return credential_store_.SetSecret("ai:" + id, api_key);
}

base::Result<TestResult> SettingsAPI::TestProvider(const std::string& id) {
  store::Settings s = settings_store_.Load();
  const store::ProviderConfig* p = store::FindProvider(s, id);
  // From here on failures are returned as an outcome with ok false, not as an error, so the page
  // shows them as the test's result.
  if (p == nullptr) return Outcome(false, "unknown provider");
  if (SpeaksClaude(*p)) {
    return Outcome(false, "Claude native protocol is not wired into the AI engine yet; use an OpenAI-compatible "
                          "provider for now");
  }
  // A missing or unreadable key becomes an empty one, so an endpoint that needs no key can still
  // be tested.
  auto spec = ClientSpecOf(*p, credential_store_.GetSecret("ai:" + p->id).value_or(""));
  auto client = harness::llm::NewClient("", spec.base_url, spec.key, spec.model);
  std::vector<harness::llm::Message> messages(2);
  messages[0].role = "system";
  messages[0].content = "Respond with the single word: ok";
  messages[1].role = "user";
  messages[1].content = "ping";
  auto out = client->Chat(base::Context::Background().WithTimeout(kTestLimit), messages, {});
  if (!out) return Outcome(false, out.error().message());
  // The reply's text is not compared with "ok"; a chat call that succeeds is enough.
  return Outcome(true, "provider responded");
}

// Works from the form's values, so models can be listed before the provider is saved. A typed key
// wins over the stored one.
base::Result<std::vector<ModelInfo>> SettingsAPI::ListModels(const std::string& id, const std::string& kind,
                                                             const std::string& base_url, const std::string& api_key) {
  std::string k = Trimmed(kind), url = Trimmed(base_url), key = Trimmed(api_key);
  if (key.empty() && !id.empty()) {
    // A stored key goes only to the address it was stored for.
    store::Settings s = settings_store_.Load();
    const store::ProviderConfig* p = store::FindProvider(s, id);
    // Both addresses are compared trimmed. After the user edits the address, the stored key is not
    // used and the request goes out with an empty key unless one is typed.
    if (p != nullptr && Trimmed(p->base_url) == url) key = credential_store_.GetSecret("ai:" + id).value_or("");
  }
  store::ProviderConfig form;
  form.id = id;
  form.kind = k;
  form.base_url = url;
  // Here only the kind the form names counts: an empty one is the OpenAI protocol.
  if (k == "claude") {
    return base::Fail("Claude native protocol is not wired into the AI engine yet; model detection is unavailable "
                      "for claude providers");
  }
  ClientSpec spec = ClientSpecOf(form, key);
  auto client = harness::llm::NewClient("", spec.base_url, spec.key, "");
  auto ids = client->Models(base::Context::Background().WithTimeout(kModelsLimit));
  if (!ids) return base::Fail(ids.error());
  std::vector<ModelInfo> out;
  for (auto& m : *ids) {
    ModelInfo info;
    info.id = std::move(m);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace quillo::app
