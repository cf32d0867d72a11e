#include "daemon/providers/runtime_discovery.h"

#include <gtest/gtest.h>

#include "provisioner/provisioner_paths.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

using velk::testing::FakeBin;
using velk::testing::TempDir;

class RuntimeDiscovery : public ::testing::Test {
 protected:
  RuntimeDiscovery() {
    env_.set("VELK_ONDREL_CHAT_WORKDIR", workdir_.string());
    ondrel_.on({"config", "path"}).stdout(config_path_.string() + "\n");
    ondrel_.on({"config", "env-path"}).stdout("  " + env_path_.string() + "  \n");
  }

  std::optional<RuntimeProviderDiscovery> discover(std::string_view yaml, std::string_view env = "") {
    velk::testing::write_file(config_path_, yaml);
    velk::testing::write_file(env_path_, env);
    auto result = load_runtime_provider_sync_state(setup_root_, bin_.program_path("ondrel"));
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? *result : std::nullopt;
  }

  TempDir dir_;
  std::filesystem::path setup_root_ = dir_ / "setup";
  std::filesystem::path workdir_ = dir_.mkdir("agent");
  std::filesystem::path config_path_ = dir_ / "elsewhere/config.yaml";
  std::filesystem::path env_path_ = dir_ / "elsewhere/.env";
  FakeBin bin_;
  velk::testing::FakeProgram& ondrel_ = bin_.program("ondrel");
  velk::testing::ScopedEnv env_;
};

TEST_F(RuntimeDiscovery, AsksTheCliForBothPathsInTheAgentFolder) {
  auto found = discover("model:\n  provider: gemini\n  default: gemini-pro\n", "GEMINI_API_KEY=x\n");
  ASSERT_TRUE(found);
  const auto calls = ondrel_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line(), "config path");
  EXPECT_EQ(calls[1].line(), "config env-path");
  EXPECT_EQ(std::filesystem::path(calls[0].cwd), workdir_);

  const auto& state = found->state;
  ASSERT_EQ(state.providers.size(), 1u);
  EXPECT_EQ(state.providers[0], (ProviderConfigEntry{"google", "gemini",
                                                     {{"base_url", "https://generativelanguage.googleapis.com/v1beta"}},
                                                     {}, "gemini-pro"}));
  ASSERT_EQ(state.catalogs.size(), 1u);
  EXPECT_EQ(state.catalogs[0], (ProviderCatalogState{"google", "https://generativelanguage.googleapis.com/v1beta",
                                                     "saved", std::nullopt, std::nullopt, {"gemini-pro"}}));
  EXPECT_EQ(state.selected_provider, "google");
  EXPECT_EQ(state.selected_model, "gemini-pro");
  EXPECT_FALSE(state.last_applied_at_unix);
  EXPECT_TRUE(found->listed_kinds.empty());
}

TEST_F(RuntimeDiscovery, FallsBackToTheProvisionerLayoutWhenTheCliFails) {
  ondrel_.clear_rules();
  ondrel_.otherwise().stderr("no config\n").exit(1);
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(setup_root_);
  velk::testing::write_file(paths.runtime_config_yaml_path(), "model:\n  provider: custom:velk-openai\n");
  velk::testing::write_file(paths.runtime_env_path(), "VELK_OPENAI_API_KEY=\"k\"\n");
  auto result = load_runtime_provider_sync_state(setup_root_, bin_.program_path("ondrel"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->state.catalogs.at(0).api_key_state, "saved");

  auto missing_cli = load_runtime_provider_sync_state(setup_root_, dir_ / "no-such-ondrel");
  ASSERT_TRUE(missing_cli && *missing_cli);
  EXPECT_EQ((*missing_cli)->state.providers.at(0).kind, "open-ai");
}

TEST_F(RuntimeDiscovery, CliQueryErrors) {
  ondrel_.clear_rules();
  ondrel_.on({"config", "path"}).stderr(" broken \n").exit(2);
  ondrel_.on({"config", "env-path"}).stdout("   \n");
  EXPECT_EQ(resolve_runtime_provider_path(bin_.program_path("ondrel"), "path").error().to_string(),
            "Ondrel config path command failed: broken");
  EXPECT_EQ(resolve_runtime_provider_path(bin_.program_path("ondrel"), "env-path").error().to_string(),
            "Ondrel config env-path command returned an empty path");
  EXPECT_TRUE(resolve_runtime_provider_path(dir_ / "none", "path")
                  .error()
                  .to_string()
                  .starts_with("Failed to query Ondrel runtime config path path: "));
}

TEST_F(RuntimeDiscovery, NothingConfiguredIsNoneAndTheEnvIsNotRead) {
  velk::testing::write_file(config_path_, "other: 1\n");
  std::filesystem::create_directories(env_path_);  // would fail if read
  auto result = load_runtime_provider_sync_state(setup_root_, bin_.program_path("ondrel"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(RuntimeDiscovery, UnreadableFilesAreErrors) {
  std::filesystem::create_directories(config_path_);
  auto yaml = load_runtime_provider_sync_state(setup_root_, bin_.program_path("ondrel"));
  ASSERT_FALSE(yaml);
  EXPECT_TRUE(yaml.error().to_string().starts_with("Failed to read Ondrel runtime provider catalogs from '" +
                                                    config_path_.string() + "': "));
  std::filesystem::remove(config_path_);
  velk::testing::write_file(config_path_, "model:\n  provider: openai\n");
  std::filesystem::create_directories(env_path_);
  auto env = load_runtime_provider_sync_state(setup_root_, bin_.program_path("ondrel"));
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), foundation::DaemonError::Kind::Io);
}

TEST_F(RuntimeDiscovery, SingleUnknownEntryTakesTheModelKindButTwoAreSkipped) {
  auto single = discover("model:\n  provider: custom:velk-ollama\nproviders:\n  mybox:\n    name: My Box\n");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->state.providers.size(), 1u);
  EXPECT_EQ(single->state.providers[0].kind, "ollama");
  EXPECT_EQ(single->listed_kinds, std::set<std::string>{"ollama"});

  auto two = discover("providers:\n  one:\n    name: One\n  two:\n    name: Two\n");
  EXPECT_FALSE(two);
}

TEST_F(RuntimeDiscovery, EntryAndModelSectionOfOneKindMakeOneEntry) {
  auto found = discover(
      "model:\n  provider: ' openai '\n  default: gpt-main\n"
      "providers:\n  work:\n    api: https://api.openai.com/v1/\n    default_model: gpt-entry\n"
      "    models: [b, ' a ', b, '']\n");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->state.providers.size(), 1u);
  const auto& entry = found->state.providers[0];
  EXPECT_EQ(entry.kind, "open-ai");
  EXPECT_EQ(entry.provider_id, "openai");
  EXPECT_EQ(entry.default_model, "gpt-main");
  EXPECT_EQ(entry.settings, (StringMap{{"base_url", "https://api.openai.com/v1"}}));
  const auto& catalog = found->state.catalogs.at(0);
  EXPECT_EQ(catalog.models, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(catalog.models_refreshed_at_unix);
  EXPECT_EQ(catalog.api_key_state, "missing");
}

TEST_F(RuntimeDiscovery, UnlistedModelsBecomeTheModelDefaultWithoutRefreshTimes) {
  auto found = discover(
      "model:\n  provider: gemini\n  default: from-model\n"
      "providers:\n  compat:\n    api: http://10.0.0.9:8000/v1\n    default_model: from-entry\n");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->state.catalogs.size(), 2u);
  const auto& compat = found->state.catalogs[1];
  EXPECT_EQ(compat.kind, "open-ai-compatible");
  EXPECT_EQ(compat.models, std::vector<std::string>{"from-model"});
  EXPECT_FALSE(compat.models_refreshed_at_unix);
  EXPECT_EQ(found->state.providers[1].default_model, "from-entry");
  EXPECT_EQ(found->state.providers[1].provider_id, "compat");
}

TEST_F(RuntimeDiscovery, OllamaCloudAndLocalSettings) {
  auto cloud = discover("model:\n  provider: Ollama-Cloud\nproviders:\n  ollama:\n    default_model: llama\n");
  ASSERT_TRUE(cloud);
  ASSERT_EQ(cloud->state.providers.size(), 1u);
  EXPECT_EQ(cloud->state.providers[0].settings,
            (StringMap{{"base_url", "https://ollama.com/v1"}, {"provider", "Ollama-Cloud"}}));
  EXPECT_EQ(cloud->state.catalogs[0].api_key_state, "missing");

  auto local = discover("providers:\n  ollama:\n    api: http://127.0.0.1:11434/v1/\n");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->state.providers[0].settings, (StringMap{{"base_url", "http://127.0.0.1:11434/v1"}}));
  EXPECT_EQ(local->state.catalogs[0].api_key_state, "not-required");
}

TEST_F(RuntimeDiscovery, AzureWithoutApiOrDefault) {
  auto found = discover("providers:\n  azure-foundry: {}\n");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->state.providers[0].settings.empty());
  EXPECT_EQ(found->state.catalogs[0].endpoint_label, "");
  EXPECT_EQ(found->state.catalogs[0].api_key_state, "missing");
}

TEST(RuntimeEnvKeys, NamesOnly) {
  EXPECT_EQ(load_runtime_env_keys("  # COMMENTED=1\nNO_EQUALS\nEMPTY=\r\nexport X=1\n A = \"v\"\n=nameless\nA=2"),
            (std::set<std::string>{"A", "EMPTY", "export X"}));
}

TEST(RuntimeProviderSettings, UrlChoiceByModelProviderFlag) {
  EXPECT_EQ(build_runtime_provider_settings("open-ai-compatible", true, std::nullopt, "http://base/", "http://api/",
                                            std::nullopt),
            (StringMap{{"base_url", "http://base"}}));
  EXPECT_EQ(build_runtime_provider_settings("open-ai-compatible", false, std::nullopt, "http://base/", "http://api//",
                                            std::nullopt),
            (StringMap{{"base_url", "http://api"}}));
  EXPECT_EQ(build_runtime_provider_settings("azure-open-ai", false, std::nullopt, std::nullopt, "https://r.openai.azure.com/",
                                            " dep "),
            (StringMap{{"deployment", "dep"}, {"endpoint", "https://r.openai.azure.com"}}));
  // A cloud URL with a trailing "/" is not the cloud.
  EXPECT_EQ(build_runtime_provider_settings("ollama", false, std::nullopt, std::nullopt, "https://OLLAMA.com/v1/",
                                            std::nullopt),
            (StringMap{{"base_url", "https://OLLAMA.com/v1"}}));
  EXPECT_EQ(build_runtime_provider_settings("ollama", false, std::nullopt, std::nullopt, "https://OLLAMA.com/v1",
                                            std::nullopt),
            (StringMap{{"base_url", "https://OLLAMA.com/v1"}, {"provider", "ollama-cloud"}}));
}

}  // namespace
}  // namespace velk::daemon::providers
