#include "daemon/providers/provider_sync_job.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/providers/effective_state.h"
#include "daemon/providers/provider_state_file.h"
#include "daemon/providers/provider_test_support.h"
#include "provisioner/provisioner_paths.h"
#include "testing/fake_bin.h"
#include "testing/fake_catalog.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

using namespace std::chrono_literals;
using velk::testing::CatalogStyle;
using velk::testing::FakeBin;
using velk::testing::FakeCatalog;
using velk::testing::TempDir;

using test::kNow;

class ProviderSyncJob : public ::testing::Test {
 protected:
  ProviderSyncJob() {
    catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"gpt-live", "gpt-mini"});
    catalog_.require_header("/v1/models", "Authorization", "Bearer sk-synced");
    catalog_.serve_models("/v1beta/models", CatalogStyle::Google, {"gem-pro"});
    catalog_.require_header("/v1beta/models", "x-goog-api-key", "g-key");
    bin_.systemctl().set_unit(kGatewayServiceUnit, "active");
    // The runtime reports the files the daemon writes.
    bin_.program("ondrel").on({"config", "path"}).stdout(paths_.runtime_config_yaml_path().string() + "\n");
    bin_.program("ondrel").on({"config", "env-path"}).stdout(paths_.runtime_env_path().string() + "\n");
    context_.setup_root = setup_root_;
    context_.systemctl_bin = bin_.program_path("systemctl").string();
    context_.device_name = "dev-1";
    context_.request_timeout = 5s;
  }

  common::json::Value payload() const {
    return common::json::Value::parse(R"({
      "selectedProvider": " OpenAI ",
      "selectedModel": " gpt-live ",
      "unknownKey": true,
      "providers": [
        {"kind": "openai", "providerId": "cloud-side-id", "settings": {"base_url": ")" + catalog_.base_url() +
                                      R"(/v1/"},
         "secrets": {"api_key": " sk-synced "}, "defaultModel": "gpt-live"},
        {"kind": "Google", "settings": {"base_url": ")" + catalog_.base_url() + R"(/v1beta"},
         "secrets": {"api_key": "g-key"}, "defaultModel": "gem-pro"}
      ]})");
  }

  foundation::Result<std::optional<ProviderConfigSyncState>> load() {
    return load_effective_provider_sync_state(setup_root_, bin_.program_path("ondrel"), 5s);
  }

  TempDir dir_;
  std::filesystem::path setup_root_ = dir_ / "data/setup";
  provisioner::ProvisionerPaths paths_ = provisioner::ProvisionerPaths::from_setup_root(setup_root_);
  std::filesystem::path state_path_ = dir_ / "data/runtime/provider-config-state.json";
  FakeCatalog catalog_;
  FakeBin bin_;
  ProviderSyncJobContext context_;
  foundation::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  foundation::ScopedClock scoped_{clock_};
};

TEST_F(ProviderSyncJob, PayloadReachesTheRuntimeFilesAndTheStateAndSurvivesLaterLoads) {
  velk::testing::write_file(paths_.runtime_env_path(), "EXISTING=1\n");
  velk::testing::write_file(paths_.runtime_config_yaml_path(),
                            "model:\n  provider: openrouter\n  base_url: https://openrouter.example/api\n"
                            "terminal:\n  backend: local\n");

  auto summary = run_sync_provider_config_job(context_, payload());
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(*summary,
            "Provider configuration synced on dev-1; 2 provider configuration(s) materialized and 2 catalog "
            "refresh(es) completed.");
  EXPECT_EQ(bin_.call_lines("systemctl"), std::vector<std::string>{"restart velk-ondrel-gateway.service"});

  EXPECT_EQ(velk::testing::read_file(paths_.runtime_env_path()),
            "EXISTING=1\n"
            "# velk-provider-sync:start\n"
            "GEMINI_API_KEY=\"g-key\"\n"
            "GOOGLE_API_KEY=\"g-key\"\n"
            "VELK_OPENAI_API_KEY=\"sk-synced\"\n"
            "# velk-provider-sync:end\n");
  EXPECT_EQ(velk::testing::read_file(paths_.runtime_config_yaml_path()),
            "model:\n"
            "  provider: custom:velk-openai\n"
            "  default: gpt-live\n"
            "terminal:\n"
            "  backend: local\n"
            "custom_providers:\n"
            "  - name: velk-openai\n"
            "    base_url: " + catalog_.base_url() + "/v1\n"
            "    default_model: gpt-live\n"
            "    key_env: VELK_OPENAI_API_KEY\n"
            "    api_mode: chat_completions\n");

  auto saved = parse_provider_config_sync_state(velk::testing::read_file(state_path_));
  ASSERT_TRUE(saved) << saved.error().to_string();
  ASSERT_EQ(saved->providers.size(), 2u);
  EXPECT_EQ(saved->providers[0], (ProviderConfigEntry{"open-ai", "custom:velk-openai",
                                                      {{"base_url", catalog_.base_url() + "/v1/"}},
                                                      {{"api_key", "sk-synced"}}, "gpt-live"}));
  EXPECT_EQ(saved->selected_provider, "OpenAI");
  EXPECT_EQ(saved->selected_model, "gpt-live");
  EXPECT_EQ(saved->last_applied_at_unix, kNow);
  ASSERT_EQ(saved->catalogs.size(), 2u);
  EXPECT_EQ(saved->catalogs[0].models, (std::vector<std::string>{"gpt-live", "gpt-mini"}));
  EXPECT_EQ(saved->catalogs[1].models, std::vector<std::string>{"gem-pro"});

  // The next two loads keep the synced endpoint, key and catalog, and fetch nothing.
  catalog_.clear_requests();
  clock_.advance(60s);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto loaded = load();
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().to_string());
    const auto& state = **loaded;
    ASSERT_EQ(state.providers.size(), 2u);
    EXPECT_EQ(state.providers[0].kind, "google");
    EXPECT_EQ(state.providers[0].secrets.at("api_key"), "g-key");
    EXPECT_EQ(state.providers[1].kind, "open-ai");
    EXPECT_EQ(state.providers[1].settings.at("base_url"), catalog_.base_url() + "/v1/");
    EXPECT_EQ(state.providers[1].secrets.at("api_key"), "sk-synced");
    ASSERT_EQ(state.catalogs.size(), 2u);
    EXPECT_EQ(state.catalogs[1].models, (std::vector<std::string>{"gpt-live", "gpt-mini"}));
    EXPECT_EQ(state.catalogs[1].endpoint_label, catalog_.base_url() + "/v1/");
    EXPECT_EQ(state.catalogs[1].models_refreshed_at_unix, kNow);
    EXPECT_EQ(state.catalogs[1].api_key_state, "saved");
    EXPECT_EQ(state.last_applied_at_unix, kNow);
    EXPECT_TRUE(catalog_.requests().empty());
  }

  // An hour on, the refresh asks the synced endpoints with the synced keys.
  clock_.advance(3600s);
  auto refreshed = load();
  ASSERT_TRUE(refreshed && *refreshed);
  ASSERT_EQ(catalog_.requests().size(), 2u);
  EXPECT_EQ(catalog_.requests_on("/v1/models").at(0).header("Authorization"), "Bearer sk-synced");
  EXPECT_EQ(catalog_.requests_on("/v1beta/models").at(0).header("x-goog-api-key"), "g-key");
  EXPECT_EQ((*refreshed)->catalogs[1].models_refreshed_at_unix, kNow + 3660);
}

TEST_F(ProviderSyncJob, EmptyProviderSetClearsTheConfiguration) {
  velk::testing::write_file(paths_.runtime_env_path(), "A=1\n# velk-provider-sync:start\nK=\"v\"\n# velk-provider-sync:end\n");
  auto summary = run_sync_provider_config_job(
      context_, common::json::Value::parse(R"({"selectedProvider":"  ","selectedModel":"","providers":[]})"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(*summary,
            "Provider configuration cleared on dev-1; the managed gateway was restarted with no synced providers.");
  EXPECT_EQ(velk::testing::read_file(paths_.runtime_env_path()), "A=1\n");
  EXPECT_EQ(velk::testing::read_file(state_path_), "{\n  \"lastAppliedAtUnix\": 1700000000\n}");
}

TEST_F(ProviderSyncJob, BadPayloadsWriteNothing) {
  EXPECT_EQ(sync_provider_configuration(setup_root_, std::nullopt, 5s).error().to_string(),
            "sync-provider-config job payload was missing");
  auto no_model = sync_provider_configuration(
      setup_root_, common::json::Value::parse(R"({"selectedProvider":"openai","providers":[]})"), 5s);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind(), foundation::DaemonError::Kind::Json);
  auto gemini = sync_provider_configuration(
      setup_root_,
      common::json::Value::parse(R"({"selectedProvider":"","selectedModel":"","providers":[)"
                                 R"({"kind":"openai","settings":{},"secrets":{"api_key":"k"},"defaultModel":""},)"
                                 R"({"kind":"gemini","settings":{},"secrets":{},"defaultModel":""}]})"),
      5s);
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error().to_string(), "Unsupported provider kind 'gemini'.");
  auto mistyped = sync_provider_configuration(
      setup_root_,
      common::json::Value::parse(R"({"selectedProvider":"","selectedModel":"","providers":[)"
                                 R"({"kind":"openai","settings":{},"secrets":"sk-payload-1","defaultModel":""}]})"),
      5s);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().kind(), foundation::DaemonError::Kind::Json);
  velk::testing::assert_no_secrets(mistyped.error().to_string(), {"sk-payload-1"});
  EXPECT_FALSE(std::filesystem::exists(paths_.runtime_env_path()));
  EXPECT_FALSE(std::filesystem::exists(state_path_));
  EXPECT_TRUE(catalog_.requests().empty());
}

// A sync replaces the providers and their catalogs, keeping what a later build wrote at the top of
// the file; keys the payload's entries carry that this build does not know are never stored.
TEST_F(ProviderSyncJob, TheFilesLaterKeysStayAndThePayloadsUnknownKeysAreNotStored) {
  velk::testing::write_file(state_path_, R"({"providers":[{"kind":"open-ai","settings":{},"secrets":{},)"
                                         R"("defaultModel":"","region":"eu"}],"later":{"a":[1]}})");
  auto sent = payload();
  sent["providers"][0]["accessToken"] = "sk-payload-unknown-1";
  ASSERT_TRUE(run_sync_provider_config_job(context_, sent));
  const std::string text = velk::testing::read_file(state_path_);
  auto written = common::json::parse_value(text);
  ASSERT_TRUE(written) << text;
  EXPECT_EQ((*written)["later"], common::json::Value::parse(R"({"a":[1]})")) << text;
  velk::testing::assert_no_secrets(text, {"sk-payload-unknown-1"});
  // The entry the cloud's set makes anew does not take over the old one's.
  EXPECT_EQ(text.find("region"), std::string::npos) << text;
}

TEST_F(ProviderSyncJob, FailedGatewayRestartFailsTheJobButKeepsTheSavedState) {
  bin_.systemctl().fail_to_start(kGatewayServiceUnit);
  bin_.systemctl().program().on({"restart", kGatewayServiceUnit}).stderr("Job for gateway failed.\n").exit(1);
  auto summary = run_sync_provider_config_job(context_, payload());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().to_string(), "Job for gateway failed.");
  EXPECT_TRUE(std::filesystem::exists(state_path_));
}

TEST_F(ProviderSyncJob, FailingCatalogIsCreatedEmptyAndNotCounted) {
  catalog_.set_response("/v1beta/models", velk::testing::FakeCatalogResponse::json(503, "busy"));
  auto summary = run_sync_provider_config_job(context_, payload());
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(*summary,
            "Provider configuration synced on dev-1; 2 provider configuration(s) materialized and 1 catalog "
            "refresh(es) completed.");
}

}  // namespace
}  // namespace velk::daemon::providers
