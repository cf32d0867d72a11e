#include "daemon/providers/materialize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/providers/provider_test_support.h"
#include "provisioner/provisioner_paths.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

using provisioner::RuntimeCustomProviderConfig;
using velk::testing::TempDir;
using test::entry;

TEST(ProviderEnvBlock, OldBlocksGoAndOrdinaryLinesStay) {
  const std::string old = "A=1\r\n# velk-provider-sync:start\r\nOLD=\"x\"\r\n  # velk-provider-sync:end  \r\nB=2\r\n";
  EXPECT_EQ(render_runtime_env(old, {{"Z", "z"}, {"M", "m"}}),
            "A=1\nB=2\n# velk-provider-sync:start\nM=\"m\"\nZ=\"z\"\n# velk-provider-sync:end\n");
  EXPECT_EQ(render_runtime_env("A=1\n\n\n\n", {{"K", "v"}}),
            "A=1\n# velk-provider-sync:start\nK=\"v\"\n# velk-provider-sync:end\n");
  // A start marker without an end drops the rest; a stray end marker is dropped.
  EXPECT_EQ(render_runtime_env("# velk-provider-sync:end\nA=1\n# velk-provider-sync:start\nB=2\n", {}), "A=1\n");
  EXPECT_EQ(render_runtime_env("", {}), "");
  EXPECT_EQ(escape_env_value("a\"b\\c\nd\re"), "a\\\"b\\\\c\\nd\re");
}

TEST(ProviderEnvBlock, VariablesPerKind) {
  ProviderConfigSyncState state;
  state.providers = {
      entry("open-ai", {}, "first"),
      entry("open-ai", {}, "second"),
      entry("ollama", {}, "local-key-unused"),
      entry("ollama", {{"provider", "ollama-cloud"}}, "cloud-key"),
      entry("google", {}, " g "),
      entry("azure-open-ai", {{"endpoint", "  https://r.openai.azure.com  "}}),
      entry("gemini", {}, "skipped"),
      entry("open-ai-compatible", {}, "   "),
  };
  const std::map<std::string, std::string> expected{{"AZURE_FOUNDRY_BASE_URL", "https://r.openai.azure.com"},
                                                    {"GEMINI_API_KEY", "g"},
                                                    {"GOOGLE_API_KEY", "g"},
                                                    {"VELK_OLLAMA_API_KEY", "cloud-key"},
                                                    {"VELK_OPENAI_API_KEY", "second"}};
  EXPECT_EQ(provider_env_variables(state), expected);
}

TEST(ProviderModelSelection, ChoosesTheMatchingEntryOrTheFirst) {
  ProviderConfigSyncState state;
  EXPECT_EQ(provider_model_selection(state), (provisioner::RuntimeModelSelection{"custom:velk-openai", std::nullopt}));
  state.selected_provider = "google";
  state.providers = {entry("open-ai", {}, "", " first-model ")};
  EXPECT_EQ(provider_model_selection(state), (provisioner::RuntimeModelSelection{"custom:velk-openai", "first-model"}));
  state.providers.push_back(entry("google", {}, "", "gem"));
  EXPECT_EQ(provider_model_selection(state), (provisioner::RuntimeModelSelection{"gemini", "gem"}));
  state.selected_model = "chosen";
  EXPECT_EQ(provider_model_selection(state), (provisioner::RuntimeModelSelection{"gemini", "chosen"}));
  state.providers.clear();
  state.selected_model.reset();
  EXPECT_EQ(provider_model_selection(state), (provisioner::RuntimeModelSelection{"gemini", std::nullopt}));
}

TEST(ProviderCustomProviders, OnePerOpenAiStyleEntry) {
  ProviderConfigSyncState state;
  state.providers = {
      entry("ollama", {}, "k"),
      entry("ollama", {{"provider", "ollama-cloud"}, {"base_url", "https://ollama.com/v1/"}}),
      entry("open-ai", {}, "", " gpt "),
      entry("open-ai-compatible", {{"base_url", "http://h:1/v1/"}}, "k"),
      entry("open-ai-compatible", {}),
      entry("google", {}, "k"),
  };
  const std::vector<RuntimeCustomProviderConfig> expected{
      {.name = "velk-ollama", .base_url = "http://127.0.0.1:11434/v1", .api_mode = "chat_completions"},
      {.name = "velk-ollama", .base_url = "https://ollama.com/v1", .key_env = "VELK_OLLAMA_API_KEY",
       .api_mode = "chat_completions"},
      {.name = "velk-openai", .base_url = "https://api.openai.com/v1", .default_model = "gpt",
       .key_env = "VELK_OPENAI_API_KEY", .api_mode = "chat_completions"},
      {.name = "velk-openai-compatible", .base_url = "http://h:1/v1", .key_env = "VELK_OPENAI_COMPATIBLE_API_KEY",
       .api_mode = "chat_completions"},
      {.name = "velk-openai-compatible", .api_mode = "chat_completions"},
  };
  EXPECT_EQ(provider_custom_providers(state), expected);
}

TEST(Materialize, RewritesEnvAndModelSectionKeepingTheRest) {
  TempDir dir;
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(dir / "setup");
  dir.write(paths.runtime_env_path().lexically_relative(dir.path()), "KEEP=1\n");
  dir.write(paths.runtime_config_yaml_path().lexically_relative(dir.path()),
            "model:\n  provider: openrouter\n  base_url: http://x\nterminal:\n  backend: local\n");
  ASSERT_EQ(::chmod(paths.runtime_env_path().c_str(), 0600), 0);
  // A group other than ours (only root can give one): the new file must take it over.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(paths.runtime_env_path().c_str(), ::getuid(), 12345), 0);
  }

  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {{"base_url", "http://127.0.0.1:9/v1"}}, "sk-\"q\"", "gpt-x")};
  state.selected_provider = "openai";
  ASSERT_TRUE(materialize_provider_configuration(dir / "setup", state));

  EXPECT_EQ(velk::testing::read_file(paths.runtime_env_path()),
            "KEEP=1\n# velk-provider-sync:start\nVELK_OPENAI_API_KEY=\"sk-\\\"q\\\"\"\n# velk-provider-sync:end\n");
  struct stat info {};
  ASSERT_EQ(::stat(paths.runtime_env_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_gid, 12345u);
  }
  EXPECT_FALSE(std::filesystem::exists(paths.runtime_env_path().string() + ".tmp"));

  auto snapshot = provisioner::read_runtime_config_root(paths.runtime_config_yaml_path());
  ASSERT_TRUE(snapshot);
  const std::string yaml = velk::testing::read_file(paths.runtime_config_yaml_path());
  EXPECT_NE(yaml.find("provider: custom:velk-openai"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("default: gpt-x"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("base_url: http://x"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("backend: local"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("name: velk-openai"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("base_url: http://127.0.0.1:9/v1"), std::string::npos) << yaml;
}

// The runtime can write in its home folder: a link planted at the temporary name must not make
// the daemon write the keys (or hand its owner) to the file the link points at.
TEST(Materialize, LinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(dir / "setup");
  const auto victim = dir.write("victim", "untouched\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  dir.write(paths.runtime_env_path().lexically_relative(dir.path()), "KEEP=1\n");
  const std::filesystem::path temp = paths.runtime_env_path().string() + ".tmp";
  std::filesystem::create_symlink(victim, temp);

  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {}, "sk-never-in-victim")};
  ASSERT_TRUE(materialize_provider_configuration(dir / "setup", state));

  EXPECT_EQ(velk::testing::read_file(victim), "untouched\n");
  EXPECT_EQ(velk::testing::file_mode(victim), 0600u);
  EXPECT_EQ(velk::testing::read_file(paths.runtime_env_path()),
            "KEEP=1\n# velk-provider-sync:start\nVELK_OPENAI_API_KEY=\"sk-never-in-victim\"\n# velk-provider-sync:end\n");
  EXPECT_EQ(velk::testing::file_mode(paths.runtime_env_path()), 0640u);
  EXPECT_FALSE(std::filesystem::is_symlink(paths.runtime_env_path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}

// The runtime can also put a link at the ".env" itself, to a root-only file: its text must not
// be copied into the new ".env", nor its owner and group given to it.
TEST(Materialize, ALinkAtTheEnvIsNoFileAndIsReplacedByAFileOwnedAsTheFolder) {
  TempDir dir;
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(dir / "setup");
  const auto secret = dir.write("root-only", "ROOT_SECRET=hunter2\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::filesystem::create_directories(paths.runtime_data_dir);
  std::filesystem::create_symlink(secret, paths.runtime_env_path());
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(paths.runtime_data_dir.c_str(), 4321, 8765), 0);
  }

  velk::testing::LogCapture logs;
  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {}, "sk-1")};
  ASSERT_TRUE(materialize_provider_configuration(dir / "setup", state));

  EXPECT_FALSE(std::filesystem::is_symlink(paths.runtime_env_path()));
  EXPECT_EQ(velk::testing::read_file(paths.runtime_env_path()),
            "# velk-provider-sync:start\nVELK_OPENAI_API_KEY=\"sk-1\"\n# velk-provider-sync:end\n");
  EXPECT_EQ(velk::testing::read_file(secret), "ROOT_SECRET=hunter2\n");
  EXPECT_EQ(velk::testing::file_mode(secret), 0600u);
  struct stat info {};
  ASSERT_EQ(::lstat(paths.runtime_env_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
  }
  const std::string text = logs.text();
  EXPECT_NE(text.find("runtime .env is a symbolic link"), std::string::npos) << text;
  EXPECT_NE(text.find(paths.runtime_env_path().string()), std::string::npos) << text;
}

TEST(Materialize, EmptyStateRemovesOnlyTheBlockAndCreatesMissingFiles) {
  TempDir dir;
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(dir / "setup");
  ASSERT_TRUE(materialize_provider_configuration(dir / "setup", {}));
  EXPECT_EQ(velk::testing::read_file(paths.runtime_env_path()), "");
  const std::string yaml = velk::testing::read_file(paths.runtime_config_yaml_path());
  EXPECT_NE(yaml.find("provider: custom:velk-openai"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("custom_providers"), std::string::npos) << yaml;
}

TEST(Materialize, YamlFailureLeavesTheNewEnvInPlace) {
  TempDir dir;
  const auto paths = provisioner::ProvisionerPaths::from_setup_root(dir / "setup");
  dir.write(paths.runtime_config_yaml_path().lexically_relative(dir.path()), "model: just-text\n");
  ProviderConfigSyncState state;
  state.providers = {entry("google", {}, "g")};
  auto result = materialize_provider_configuration(dir / "setup", state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Failed to update runtime model configuration: Ondrel runtime config field 'model' must be a YAML mapping.");
  EXPECT_NE(velk::testing::read_file(paths.runtime_env_path()).find("GOOGLE_API_KEY=\"g\""), std::string::npos);
  EXPECT_EQ(velk::testing::read_file(paths.runtime_config_yaml_path()), "model: just-text\n");
}

}  // namespace
}  // namespace velk::daemon::providers
