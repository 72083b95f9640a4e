// The provider operations of the settings service on a fresh data folder, where the key
// store or the provider's kind stops a call before anything is saved or sent.
#include <gtest/gtest.h>

#include <fstream>

#include "app/ai/ai_api.h"
#include "app/api/product_services.h"
#include "app/app.h"
#include "app/settings/settings_api.h"
#include "harness/tools/testutil.h"
#include "testing/http_server.h"

namespace quillo::app {
namespace {

using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;

class SettingsProvidersTest : public ::testing::Test {
 protected:
  SettingsProvidersTest()
      : config_env_("XDG_CONFIG_HOME", (home_ / "config").c_str()), data_env_("XDG_DATA_HOME", (home_ / "data").c_str()) {
    App::Options opts;
    opts.log_sink = [](std::string_view) {};
    app_ = std::make_unique<App>(ProductServices(), opts);
  }
  SettingsAPI& settings() { return *app_->Service<SettingsAPI>(); }

  TempDir home_;
  ScopedEnv config_env_, data_env_;
  std::unique_ptr<App> app_;
};

// A key the store cannot take fails the call and saves no provider that claims a key.
TEST_F(SettingsProvidersTest, AKeyTheStoreRefusesFailsTheAddAndSavesNothing) {
  std::ofstream(app_->data_dir() + "/secrets.json") << "{broken";
  ProviderConfigView view;
  view.name = "mine";
  view.model = "m1";
  auto added = settings().AddProvider(view, "sk-1");
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message().find("parse secrets file"), std::string::npos) << added.error().message();
  EXPECT_TRUE(app_->settings_store().Load().providers.empty());

  // Without a key the store is not touched and the provider is saved.
  auto keyless = settings().AddProvider(view, "  ");
  ASSERT_TRUE(keyless.has_value()) << keyless.error().message();
  EXPECT_FALSE(keyless->has_key);
  EXPECT_EQ(app_->settings_store().Load().providers.size(), 1u);
}

// The Claude protocol is refused before any request for a chat and a test (by kind, or as the
// provider of id "claude" with no kind) and for a model listing (by the kind it names).
TEST_F(SettingsProvidersTest, ClaudeProvidersAreRefusedBeforeAnyRequest) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) { res.Send(200, R"({"data":[]})"); });
  store::Settings s = app_->settings_store().Load();
  store::ProviderConfig claude;
  claude.id = "claude";
  claude.name = "c";
  claude.base_url = server.Url("");
  claude.model = "m";
  s.providers.push_back(claude);
  s.active_provider = "claude";
  ASSERT_TRUE(app_->settings_store().Save(s));
  // Each road says in its own words why the provider cannot be used.
  auto tested = settings().TestProvider("claude");
  ASSERT_TRUE(tested.has_value());
  EXPECT_FALSE(tested->ok);
  EXPECT_EQ(tested->message,
            "Claude native protocol is not wired into the AI engine yet; use an OpenAI-compatible provider for now");
  auto models = settings().ListModels("other", "claude", server.Url(""), "k");
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message(),
            "Claude native protocol is not wired into the AI engine yet; model detection is unavailable for claude "
            "providers");
  auto spec = ResolveClientSpec(app_->settings_store(), app_->credential_store());
  ASSERT_FALSE(spec.has_value());
  EXPECT_EQ(spec.error().message(),
            "the Claude native protocol is not wired into the AI engine yet; switch to an OpenAI-compatible provider "
            "(custom BaseURL) for now");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace quillo::app
