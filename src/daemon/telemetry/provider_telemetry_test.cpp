#include "daemon/telemetry/provider_telemetry.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/foundation/clock.h"
#include "daemon/providers/effective_state.h"
#include "daemon/providers/provider_sync_job.h"
#include "provisioner/provisioner_paths.h"
#include "testing/fake_bin.h"
#include "testing/fake_catalog.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::telemetry {
namespace {

using namespace std::chrono_literals;
using providers::ProviderCatalogState;
using providers::ProviderConfigEntry;
using providers::ProviderConfigSyncState;

TEST(ProviderTelemetry, SecretsTravelByNameOnly) {
  ProviderConfigSyncState state;
  state.providers = {
      ProviderConfigEntry{.kind = "azure-open-ai", .provider_id = "id-1", .settings = {{"endpoint", "https://r"}},
                          .secrets = {{"z_token", "zz"}, {"api_key", "aa"}}, .default_model = "d"},
      ProviderConfigEntry{.kind = "azure-open-ai", .provider_id = "id-2", .settings = {{"endpoint", "https://r"}},
                          .secrets = {{"z_token", "zz"}, {"api_key", "aa"}}, .default_model = "d"},
      ProviderConfigEntry{.kind = "ollama"},
  };
  const auto telemetry = device_provider_sync_from_state(state);
  ASSERT_EQ(telemetry.providers.size(), 3u);
  EXPECT_EQ(telemetry.providers[0].secret_fields, (std::vector<std::string>{"api_key", "z_token"}));
  EXPECT_EQ(telemetry.providers[0], telemetry.providers[1]);  // the provider id is not carried
  EXPECT_EQ(common::json::to_compact(telemetry.providers[2]),
            R"({"kind":"ollama","settings":{},"secretFields":[],"defaultModel":""})");
  velk::testing::assert_no_secrets(common::json::to_compact(telemetry), {"aa", "zz"});
}

TEST(ProviderTelemetry, OptionalValuesAndTimes) {
  ProviderConfigSyncState state;
  EXPECT_EQ(common::json::to_compact(device_provider_sync_from_state(state)), R"({"providers":[]})");
  state.last_applied_at_unix = 0;
  state.selected_model = "m";
  EXPECT_EQ(common::json::to_compact(device_provider_sync_from_state(state)),
            R"({"providers":[],"selectedModel":"m","lastAppliedAtIso":"1970-01-01T00:00:00Z"})");

  const ProviderCatalogState never{"google", "https://g", "missing", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(common::json::to_compact(device_provider_catalog_from_state(never)),
            R"({"kind":"google","endpointLabel":"https://g","apiKeyState":"missing","models":[]})");
  const ProviderCatalogState fetched{"open-ai", "u", "saved", "2023-11-14T22:13:20Z", 1700000000, {"b", "a"}};
  EXPECT_EQ(common::json::to_compact(device_provider_catalog_from_state(fetched)),
            R"({"kind":"open-ai","endpointLabel":"u","apiKeyState":"saved",)"
            R"("modelsRefreshedAtIso":"2023-11-14T22:13:20Z","models":["b","a"]})");
}

// A device after a provider sync: what the sync cycle would send holds the provider sections
// and none of the synced keys.
TEST(ProviderTelemetry, SyncedDeviceReportsProvidersWithoutSecretValues) {
  velk::testing::TempDir dir;
  velk::testing::FakeCatalog catalog;
  velk::testing::FakeBin bin;
  foundation::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  foundation::ScopedClock scoped{clock};
  const auto setup_root = dir / "data/setup";
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  catalog.serve_models("/v1/models", velk::testing::CatalogStyle::OpenAi, {"gpt-live"});
  catalog.serve_models("/openai/deployments", velk::testing::CatalogStyle::Azure, {"dep-1"});
  bin.program("ondrel").on({"config", "path"}).stdout(paths.runtime_config_yaml_path().string());
  bin.program("ondrel").on({"config", "env-path"}).stdout(paths.runtime_env_path().string());

  const std::string openai_key = "sk-telemetry-never-leaves-1";
  const std::string azure_key = "az-telemetry-never-leaves-2";
  auto synced = providers::sync_provider_configuration(
      setup_root,
      common::json::Value::parse(R"({"selectedProvider":"openai","selectedModel":"gpt-live","providers":[)"
                                 R"({"kind":"openai","settings":{"base_url":")" + catalog.base_url() +
                                 R"(/v1"},"secrets":{"api_key":")" + openai_key + R"("},"defaultModel":"gpt-live"},)"
                                 R"({"kind":"azure openai","settings":{"endpoint":")" + catalog.base_url() +
                                 R"(","api_version":"2024-10-21"},"secrets":{"api_key":")" + azure_key +
                                 R"("},"defaultModel":"dep-1"}]})"),
      5s);
  ASSERT_TRUE(synced) << synced.error().to_string();

  auto state = providers::load_effective_provider_sync_state(setup_root, bin.program_path("ondrel"), 5s);
  ASSERT_TRUE(state && *state);
  const auto sync_section = device_provider_sync_from_state(**state);
  std::vector<DeviceProviderCatalogTelemetry> catalogs;
  for (const auto& c : (*state)->catalogs) catalogs.push_back(device_provider_catalog_from_state(c));

  const std::string sent = common::json::to_compact(sync_section) + common::json::to_compact(catalogs);
  velk::testing::assert_no_secrets(sent, {{"openai key", openai_key}, {"azure key", azure_key}});
  ASSERT_EQ(sync_section.providers.size(), 2u);
  EXPECT_EQ(sync_section.providers[0].kind, "azure-open-ai");
  EXPECT_EQ(sync_section.providers[0].settings.at("endpoint"), catalog.base_url());
  EXPECT_EQ(sync_section.providers[0].secret_fields, std::vector<std::string>{"api_key"});
  EXPECT_EQ(sync_section.providers[1].kind, "open-ai");
  EXPECT_EQ(sync_section.providers[1].secret_fields, std::vector<std::string>{"api_key"});
  EXPECT_EQ(sync_section.last_applied_at_iso, "2023-11-14T22:13:20Z");
  ASSERT_EQ(catalogs.size(), 2u);
  EXPECT_EQ(catalogs[0].models, std::vector<std::string>{"dep-1"});
  EXPECT_EQ(catalogs[1].models, std::vector<std::string>{"gpt-live"});
  EXPECT_EQ(catalogs[1].api_key_state, "saved");
}

}  // namespace
}  // namespace velk::daemon::telemetry
