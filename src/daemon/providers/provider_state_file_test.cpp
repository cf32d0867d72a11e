#include "daemon/providers/provider_state_file.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "testing/secret_scan.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

using velk::testing::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(ProviderStateFile, PathLiesInRuntimeBesideTheSetupRoot) {
  EXPECT_EQ(provider_config_sync_state_path("/srv/x/setup"), "/srv/x/runtime/provider-config-state.json");
  EXPECT_EQ(provider_config_sync_state_path("/srv/x/setup/"), "/srv/x/runtime/provider-config-state.json");
  EXPECT_EQ(provider_config_sync_state_path("/var/lib/velk-ondrel/setup"),
            "/var/lib/velk-ondrel/runtime/provider-config-state.json");
  EXPECT_EQ(provider_config_sync_state_path("/"), "/runtime/provider-config-state.json");
}

TEST(ProviderStateFile, EmptyStateIsSavedAsBracesAndReadBack) {
  TempDir dir;
  const auto path = dir / "runtime/provider-config-state.json";
  ASSERT_TRUE(save_provider_config_sync_state(path, {}));
  EXPECT_EQ(dir.read("runtime/provider-config-state.json"), "{}");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_FALSE(dir.exists("runtime/provider-config-state.tmp"));
  EXPECT_EQ(*parse_provider_config_sync_state("{}"), ProviderConfigSyncState{});
}

TEST(ProviderStateFile, WritesKeysInDeclaredOrderAndLeavesOutEmptiness) {
  ProviderConfigSyncState state;
  state.providers.push_back({"open-ai", std::nullopt, {}, {}, ""});
  state.selected_model = "m";
  state.catalogs.push_back({"open-ai", "https://api.openai.com/v1", "missing", std::nullopt, std::nullopt, {}});
  state.last_applied_at_unix = 12;
  EXPECT_EQ(*provider_config_sync_state_text(state), R"({
  "providers": [
    {
      "kind": "open-ai",
      "settings": {},
      "secrets": {},
      "defaultModel": ""
    }
  ],
  "selectedModel": "m",
  "catalogs": [
    {
      "kind": "open-ai",
      "endpointLabel": "https://api.openai.com/v1",
      "apiKeyState": "missing",
      "models": []
    }
  ],
  "lastAppliedAtUnix": 12
})");
}

TEST(ProviderStateFile, RoundTripsAFullState) {
  ProviderConfigSyncState state;
  state.providers.push_back({"google", "gemini", {{"base_url", "u"}, {"a", "b"}}, {{"api_key", "k"}}, "g"});
  state.selected_provider = "google";
  state.catalogs.push_back({"google", "u", "saved", "1970-01-01T00:00:10Z", 10, {"a", "b"}});
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(save_provider_config_sync_state(path, state));
  auto text = read_provider_state_text(path);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(*parse_provider_config_sync_state(**text), state);
}

TEST(ProviderStateFile, ReadingRules) {
  const std::string entry = R"({"kind":"open-ai","settings":{},"secrets":{},"defaultModel":""})";
  auto absent_id = parse_provider_config_sync_state(R"({"providers":[)" + entry + "]}");
  ASSERT_TRUE(absent_id);
  EXPECT_FALSE(absent_id->providers[0].provider_id);
  auto null_id = parse_provider_config_sync_state(
      R"({"providers":[{"kind":"open-ai","providerId":null,"settings":{},"secrets":{},"defaultModel":""}]})");
  ASSERT_TRUE(null_id);
  EXPECT_FALSE(null_id->providers[0].provider_id);
  auto null_selected = parse_provider_config_sync_state(R"({"selectedProvider":null,"unknown":[1]})");
  ASSERT_TRUE(null_selected);
  EXPECT_FALSE(null_selected->selected_provider);

  const std::vector<std::string> failing = {
      R"({"providers":null})",
      R"({"catalogs":[{"kind":"k","endpointLabel":"","apiKeyState":"saved"}]})",  // no "models"
      R"({"selectedModel":"a","selectedModel":"b"})",
      R"({"lastAppliedAtUnix":-1})",
      R"({"lastAppliedAtUnix":1.5})",
      R"({} x)",
  };
  for (const auto& text : failing) {
    auto parsed = parse_provider_config_sync_state(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), foundation::DaemonError::Kind::Json) << text;
  }
  // A key repeated inside a map keeps its last value.
  auto repeated = parse_provider_config_sync_state(
      R"({"providers":[{"kind":"k","settings":{"a":"1","a":"2"},"secrets":{},"defaultModel":""}]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->providers[0].settings.at("a"), "2");
}

TEST(ProviderStateFile, ReadErrorsDoNotQuoteTheKeys) {
  auto parsed = parse_provider_config_sync_state(
      R"({"providers":[{"kind":"open-ai","settings":{},"secrets":"sk-state-file-1","defaultModel":""}]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), foundation::DaemonError::Kind::Json);
  EXPECT_NE(parsed.error().to_string().find("invalid type"), std::string::npos) << parsed.error().to_string();
  velk::testing::assert_no_secrets(parsed.error().to_string(), {"sk-state-file-1"});
}

TEST(ProviderStateFile, MissingFileIsNoStateAndAFolderIsAnIoError) {
  TempDir dir;
  auto missing = read_provider_state_text(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  dir.mkdir("folder.json");
  auto folder = read_provider_state_text(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), foundation::DaemonError::Kind::Io);
}

// Whoever can write in the runtime folder may put a link at the state file's name the moment the
// new file lands there; the save must not change the mode of what the link points to.
TEST(ProviderStateFile, ALinkPutAtTheStateFileAfterTheRenameIsNotFollowed) {
  TempDir dir;
  const auto victim = dir.write("victim", "x", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto path = dir / "runtime/provider-config-state.json";
  const int code = velk::testing::run_pausing_after_syscalls(
      [&] { return save_provider_config_sync_state(path, ProviderConfigSyncState{}) ? 0 : 1; },
      {SYS_rename, SYS_renameat, SYS_renameat2},
      [&] {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(victim, path);
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mode_of(victim), 0600u);
}

}  // namespace
}  // namespace velk::daemon::providers
