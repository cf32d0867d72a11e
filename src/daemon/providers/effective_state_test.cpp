#include "daemon/providers/effective_state.h"

#include "daemon/foundation/state_file_lock.h"

#include <gtest/gtest.h>

#include <future>

#include "daemon/foundation/clock.h"
#include "daemon/providers/provider_state_file.h"
#include "daemon/providers/provider_test_support.h"
#include "testing/fake_bin.h"
#include "testing/fake_catalog.h"
#include "testing/temp_dir.h"

namespace velk::daemon::providers {
namespace {

using namespace std::chrono_literals;
using velk::testing::CatalogStyle;
using velk::testing::FakeBin;
using velk::testing::FakeCatalog;
using velk::testing::TempDir;
using test::entry;
using test::kNow;

ProviderCatalogState fresh_catalog(std::string kind, std::string label, std::vector<std::string> models,
                                   std::uint64_t at = kNow) {
  return {std::move(kind), std::move(label), "saved", "iso", at, std::move(models)};
}

RuntimeProviderDiscovery runtime_of(std::vector<ProviderConfigEntry> entries, std::vector<ProviderCatalogState> catalogs,
                                    std::set<std::string> listed) {
  RuntimeProviderDiscovery runtime;
  runtime.state.providers = std::move(entries);
  runtime.state.catalogs = std::move(catalogs);
  runtime.listed_kinds = std::move(listed);
  return runtime;
}

TEST(ProviderStateMerge, SavedEntryOnAnotherKindsEndpointIsDropped) {
  ProviderConfigSyncState saved;
  saved.providers = {entry("open-ai-compatible", {{"base_url", " HTTP://Box:8000/v1// "}}, "k"),
                     entry("google", {{"base_url", "http://g"}})};
  const auto runtime = runtime_of({entry("ollama", {{"base_url", "http://box:8000/v1"}})}, {}, {"ollama"});
  const auto merged = merge_provider_sync_states(saved, runtime);
  ASSERT_EQ(merged.providers.size(), 2u);
  EXPECT_EQ(merged.providers[0].kind, "google");
  EXPECT_EQ(merged.providers[1].kind, "ollama");
}

TEST(ProviderStateMerge, TwoSavedEntriesOfOneKindLeaveTheLater) {
  ProviderConfigSyncState saved;
  saved.providers = {entry("open-ai", {{"base_url", "http://one"}}), entry("open-ai", {{"base_url", "http://two"}})};
  const auto merged = merge_provider_sync_states(saved, runtime_of({entry("google", {})}, {}, {"google"}));
  ASSERT_EQ(merged.providers.size(), 2u);
  EXPECT_EQ(merged.providers[1].settings.at("base_url"), "http://two");
}

TEST(ProviderStateMerge, ModelSectionOnlyRuntimeEntryKeepsTheSyncedSettingsAndSecrets) {
  foundation::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  foundation::ScopedClock scoped{clock};
  ProviderConfigSyncState saved;
  ProviderConfigEntry synced = entry("open-ai", {{"base_url", "http://fake/v1"}}, "sk-synced", "gpt-old");
  synced.provider_id = "custom:velk-openai";
  saved.providers = {synced};
  saved.catalogs = {fresh_catalog("open-ai", "http://fake/v1", {"gpt-a", "gpt-b"})};
  saved.last_applied_at_unix = 5;
  ProviderConfigEntry from_model = entry("open-ai", {{"base_url", "https://api.openai.com/v1"}}, "", "gpt-new");
  from_model.provider_id = "custom:velk-openai";
  ProviderCatalogState model_catalog{"open-ai", "https://api.openai.com/v1", "saved", std::nullopt, std::nullopt,
                                     {"gpt-new"}};
  auto runtime = runtime_of({from_model}, {model_catalog}, {});
  runtime.state.selected_provider = "open-ai";
  runtime.state.selected_model = "gpt-new";

  const auto merged = merge_provider_sync_states(saved, runtime);
  ASSERT_EQ(merged.providers.size(), 1u);
  EXPECT_EQ(merged.providers[0].settings, (StringMap{{"base_url", "http://fake/v1"}}));
  EXPECT_EQ(merged.providers[0].secrets, (StringMap{{"api_key", "sk-synced"}}));
  EXPECT_EQ(merged.providers[0].default_model, "gpt-new");
  ASSERT_EQ(merged.catalogs.size(), 1u);
  EXPECT_EQ(merged.catalogs[0], saved.catalogs[0]);  // the runtime's default-model list never replaces it
  EXPECT_EQ(merged.selected_model, "gpt-new");
  EXPECT_EQ(merged.last_applied_at_unix, 5u);
  EXPECT_FALSE(provider_catalog_refresh_due(merged));
}

TEST(ProviderStateMerge, ListedRuntimeEntryWinsKeyByKeyAndSavedSecretsStay) {
  ProviderConfigSyncState saved;
  saved.providers = {entry("ollama", {{"base_url", "http://old:11434/v1"}, {"extra", "x"}}, "k", "m1")};
  saved.catalogs = {fresh_catalog("ollama", "http://old:11434/v1", {"old"})};
  ProviderConfigEntry listed = entry("ollama", {{"base_url", "http://new:11434/v1"}});
  ProviderCatalogState listed_catalog{"ollama", "http://new:11434/v1", "not-required", "iso2", kNow + 1, {"new"}};
  const auto merged = merge_provider_sync_states(saved, runtime_of({listed}, {listed_catalog}, {"ollama"}));
  ASSERT_EQ(merged.providers.size(), 1u);
  EXPECT_EQ(merged.providers[0].settings, (StringMap{{"base_url", "http://new:11434/v1"}, {"extra", "x"}}));
  EXPECT_EQ(merged.providers[0].secrets.at("api_key"), "k");
  EXPECT_EQ(merged.providers[0].default_model, "m1");
  EXPECT_EQ(merged.catalogs[0], listed_catalog);
}

TEST(ProviderStateMerge, RuntimeCatalogWithoutModelsKeepsSavedModelsButTakesTheKeyState) {
  ProviderConfigSyncState saved;
  saved.providers = {entry("google", {{"base_url", "http://g"}})};
  saved.catalogs = {fresh_catalog("google", "http://g", {"gem"})};
  ProviderCatalogState empty{"google", "http://g", "missing", std::nullopt, std::nullopt, {}};
  const auto merged = merge_provider_sync_states(saved, runtime_of({entry("google", {{"base_url", "http://g"}})},
                                                                   {empty}, {"google"}));
  EXPECT_EQ(merged.catalogs[0].models, std::vector<std::string>{"gem"});
  EXPECT_EQ(merged.catalogs[0].models_refreshed_at_unix, kNow);
  EXPECT_EQ(merged.catalogs[0].api_key_state, "missing");
}

class RefreshDue : public ::testing::Test {
 protected:
  foundation::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  foundation::ScopedClock scoped_{clock_};
};

TEST_F(RefreshDue, AtAnHourNotASecondBefore) {
  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {})};
  state.catalogs = {fresh_catalog("open-ai", "x", {}, kNow - 3599)};
  EXPECT_FALSE(provider_catalog_refresh_due(state));
  state.catalogs[0].models_refreshed_at_unix = kNow - 3600;
  EXPECT_TRUE(provider_catalog_refresh_due(state));
  state.catalogs[0].models_refreshed_at_unix = kNow + 100;  // in the future: age 0
  EXPECT_FALSE(provider_catalog_refresh_due(state));
  state.catalogs[0].models_refreshed_at_unix.reset();
  EXPECT_TRUE(provider_catalog_refresh_due(state));
}

TEST_F(RefreshDue, KindSetsMustMatch) {
  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {}), entry("ollama", {})};
  state.catalogs = {fresh_catalog("open-ai", "x", {})};
  EXPECT_TRUE(provider_catalog_refresh_due(state));
  state.catalogs.clear();
  state.providers = {entry("gemini", {})};  // no canonical key: nothing to match
  EXPECT_FALSE(provider_catalog_refresh_due(state));
}

TEST_F(RefreshDue, BeforeTheEpochOnlyMissingTimesCount) {
  clock_.set_unix_seconds(-10);
  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {})};
  state.catalogs = {fresh_catalog("open-ai", "x", {}, 0)};
  EXPECT_FALSE(provider_catalog_refresh_due(state));
  state.catalogs[0].models_refreshed_at_unix.reset();
  EXPECT_TRUE(provider_catalog_refresh_due(state));
}

class EffectiveState : public ::testing::Test {
 protected:
  EffectiveState() {
    ondrel_.on({"config", "path"}).stdout(config_path_.string());
    ondrel_.on({"config", "env-path"}).stdout(env_path_.string());
    catalog_.serve_models("/v1/models", CatalogStyle::OpenAi, {"gpt-live"});
  }

  foundation::Result<std::optional<ProviderConfigSyncState>> load() {
    return load_effective_provider_sync_state(setup_root_, bin_.program_path("ondrel"), 5s);
  }
  void write_state(const ProviderConfigSyncState& state) { ASSERT_TRUE(save_provider_config_sync_state(state_path_, state)); }
  std::string state_text() const { return velk::testing::read_file(state_path_); }
  void runtime_config(std::string_view yaml, std::string_view env = "") {
    velk::testing::write_file(config_path_, yaml);
    velk::testing::write_file(env_path_, env);
  }
  std::string openai_url() const { return catalog_.base_url() + "/v1"; }
  // A stale saved state with a due catalog, the runtime's "config.yaml" as a sync job leaves it and
  // the one before ("before"), and the state the job saves ("synced"), for the rules to put in place.
  struct SyncJobFiles {
    std::filesystem::path before;
    std::filesystem::path synced;
  };
  SyncJobFiles stage_sync_job_during_load() {
    SyncJobFiles files;
    files.before = dir_.write("ondrel/before.yaml", "model:\n  provider: custom:velk-ollama\n  default: llama\n"
                                                     "  base_url: " + catalog_.base_url() + "/ollama/v1\n");
    runtime_config("model:\n  provider: gemini\n  default: gem\n", "GEMINI_API_KEY=1\n");
    catalog_.serve_models("/ollama/v1/models", CatalogStyle::Ollama, {"llama"});
    ProviderConfigSyncState stale;
    stale.providers = {entry("open-ai", {{"base_url", openai_url()}}, "sk-1")};
    stale.catalogs = {fresh_catalog("open-ai", openai_url(), {"old"}, kNow - 7200)};
    write_state(stale);
    ProviderConfigSyncState synced;
    synced.providers = {entry("google", {{"base_url", catalog_.base_url() + "/v1beta"}}, "g-key", "gem")};
    synced.catalogs = {fresh_catalog("google", catalog_.base_url() + "/v1beta", {"gem"})};
    synced.selected_provider = "google";
    synced.last_applied_at_unix = kNow;
    files.synced = dir_.write("synced.json", *provider_config_sync_state_text(synced));
    return files;
  }

  TempDir dir_;
  std::filesystem::path setup_root_ = dir_ / "data/setup";
  std::filesystem::path state_path_ = dir_ / "data/runtime/provider-config-state.json";
  std::filesystem::path config_path_ = dir_ / "ondrel/config.yaml";
  std::filesystem::path env_path_ = dir_ / "ondrel/.env";
  FakeBin bin_;
  velk::testing::FakeProgram& ondrel_ = bin_.program("ondrel");
  FakeCatalog catalog_;
  foundation::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  foundation::ScopedClock scoped_{clock_};
};

TEST_F(EffectiveState, NothingAnywhereIsNoneAndNoFile) {
  runtime_config("terminal: {}\n");
  auto result = load();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(std::filesystem::exists(state_path_));
}

TEST_F(EffectiveState, CatalogsWithoutProvidersAreClearedAndTheResultIsNone) {
  runtime_config("");
  ProviderConfigSyncState state;
  state.catalogs = {fresh_catalog("open-ai", "x", {"m"})};
  state.selected_model = "m";
  write_state(state);
  auto result = load();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(state_text(), "{\n  \"selectedModel\": \"m\"\n}");
}

TEST_F(EffectiveState, SavedOnlyAndNotDueIsReturnedWithoutWriting) {
  runtime_config("");
  velk::testing::write_file(state_path_,
                            R"({"providers":[{"kind":"open-ai","settings":{},"secrets":{},"defaultModel":""},)"
                            R"({"kind":"open-ai","settings":{},"secrets":{},"defaultModel":"dup"}],)"
                            R"("catalogs":[{"kind":"open-ai","endpointLabel":"x","apiKeyState":"saved",)"
                            R"("modelsRefreshedAtUnix":1699996401,"models":["a"]}]})");
  const std::string before = state_text();
  auto result = load();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->providers.size(), 2u);  // duplicates stay without a runtime state
  EXPECT_EQ(state_text(), before);
  EXPECT_TRUE(catalog_.requests().empty());
}

TEST_F(EffectiveState, DueCatalogsAreRefreshedAndSaved) {
  runtime_config("");
  ProviderConfigSyncState state;
  state.providers = {entry("open-ai", {{"base_url", openai_url()}}, "sk-1")};
  state.catalogs = {fresh_catalog("open-ai", openai_url(), {"old"}, kNow - 3600)};
  write_state(state);
  auto result = load();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->catalogs.at(0).models, std::vector<std::string>{"gpt-live"});
  ASSERT_EQ(catalog_.requests().size(), 1u);
  EXPECT_EQ(catalog_.requests()[0].header("Authorization"), "Bearer sk-1");
  auto saved = parse_provider_config_sync_state(state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, **result);
}

TEST_F(EffectiveState, RuntimeStateIsSavedOnEveryLoad) {
  runtime_config("model:\n  provider: custom:velk-openai-compatible\n"
                 "providers:\n  box:\n    api: " + openai_url() + "\n    models: [m1]\n");
  auto first = load();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(catalog_.requests().empty());  // models listed in config.yaml count as fresh
  std::filesystem::remove(state_path_);
  auto second = load();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::filesystem::exists(state_path_));
  EXPECT_EQ(**first, **second);
}

// Keys a later build wrote stay through a load that merges the runtime's provider in and refreshes
// the catalogs: at the top, in the saved provider's entry and in its catalog.
TEST_F(EffectiveState, KeysALaterBuildWroteStayThroughTheRewrite) {
  runtime_config("model:\n  provider: gemini\n  default: gem\n  base_url: " + catalog_.base_url() + "/v1beta\n",
                 "GEMINI_API_KEY=1\n");
  catalog_.serve_models("/v1beta/models", CatalogStyle::Google, {"gem"});
  velk::testing::write_file(
      state_path_, R"({"providers":[{"kind":"open-ai","settings":{"base_url":")" + openai_url() +
                       R"("},"secrets":{"api_key":"sk-1"},"defaultModel":"","region":"eu"}],)"
                       R"("catalogs":[{"kind":"open-ai","endpointLabel":")" + openai_url() +
                       R"(","apiKeyState":"saved","modelsRefreshedAtUnix":1699992800,"models":["old"],)"
                       R"("pricing":{"old":1}}],"later":{"a":[1]}})");
  auto result = load();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error().to_string());
  ASSERT_EQ(catalog_.requests_on("/v1/models").size(), 1u);  // the saved catalog was refreshed

  auto written = common::json::parse_value(state_text());
  ASSERT_TRUE(written) << state_text();
  EXPECT_EQ((*written)["later"], common::json::Value::parse(R"({"a":[1]})")) << state_text();
  const auto of_kind = [&](const char* list, std::string_view kind) {
    for (const auto& item : (*written)[list]) {
      if (item["kind"] == kind) return item;
    }
    return common::json::Value();
  };
  EXPECT_EQ(of_kind("providers", "open-ai")["region"], "eu") << state_text();
  EXPECT_EQ(of_kind("catalogs", "open-ai")["pricing"], common::json::Value::parse(R"({"old":1})")) << state_text();
  EXPECT_EQ(of_kind("catalogs", "open-ai")["models"], common::json::Value::parse(R"(["gpt-live"])"));
  EXPECT_FALSE(of_kind("providers", "google").contains("region")) << state_text();
}

TEST_F(EffectiveState, BadStateFileFailsWithoutFallingBack) {
  runtime_config("model:\n  provider: openai\n");
  velk::testing::write_file(state_path_, "{\"providers\": null}");
  auto result = load();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Json);
  EXPECT_EQ(state_text(), "{\"providers\": null}");
}

TEST_F(EffectiveState, ASaveByAnotherTaskDuringTheLoadIsNotLost) {
  runtime_config("model:\n  provider: gemini\n  default: gem\n  base_url: " + catalog_.base_url() + "/v1beta\n",
                 "GEMINI_API_KEY=1\n");
  ProviderConfigSyncState stale;
  stale.providers = {entry("open-ai", {{"base_url", openai_url()}}, "sk-1")};
  stale.catalogs = {fresh_catalog("open-ai", openai_url(), {"old"}, kNow - 7200)};
  write_state(stale);

  // While the runtime is being asked for its files, another task saves a newer state.
  ProviderConfigSyncState newer;
  newer.providers = {entry("ollama", {{"base_url", "http://127.0.0.1:11434/v1"}}, "", "llama")};
  newer.catalogs = {fresh_catalog("ollama", "http://127.0.0.1:11434/v1", {"llama"})};
  newer.last_applied_at_unix = kNow;
  const auto newer_path = dir_.write("newer.json", *provider_config_sync_state_text(newer));
  ondrel_.on({"config", "env-path"}).shell("cp '" + newer_path.string() + "' '" + state_path_.string() + "'")
      .stdout(env_path_.string());

  auto result = load();
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().to_string());
  EXPECT_EQ(catalog_.requests().size(), 2u);  // the stale open-ai catalog made it due
  std::vector<std::string> kinds;
  for (const auto& e : (*result)->providers) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"google", "ollama"}));
  EXPECT_EQ((*result)->last_applied_at_unix, kNow);
  auto saved = parse_provider_config_sync_state(state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, **result);
}

// A sync job rewrites "config.yaml" and then saves its state while a load is refreshing: the
// redone merge must use the runtime as the job left it, not the one the load read first.
TEST_F(EffectiveState, ASyncJobDuringTheLoadDoesNotBringBackTheReplacedRuntimeProvider) {
  const auto [before_sync, synced_path] = stage_sync_job_during_load();
  // The first discovery still sees the old "config.yaml"; the job's save lands right after it.
  ondrel_.on({"config", "path"}).stdout(before_sync.string()).times(1);
  ondrel_.on({"config", "env-path"})
      .shell("cp '" + synced_path.string() + "' '" + state_path_.string() + "'")
      .stdout(env_path_.string())
      .times(1);

  auto result = load();
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().to_string());
  EXPECT_EQ(catalog_.requests_on("/ollama/v1/models").size(), 1u);  // the load did refresh first
  ASSERT_EQ((*result)->providers.size(), 1u);
  EXPECT_EQ((*result)->providers[0].kind, "google");
  EXPECT_EQ((*result)->providers[0].secrets.at("api_key"), "g-key");
  EXPECT_EQ((*result)->selected_provider, "google");
  EXPECT_EQ((*result)->last_applied_at_unix, kNow);
  auto saved = parse_provider_config_sync_state(state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, **result);
}

// The same, with the runtime's second answer held: the load asks it again without the state file's
// lock, which the job that saved (or the next one) takes meanwhile.
TEST_F(EffectiveState, TheRuntimeIsAskedAgainWithoutTheStateFilesLock) {
  const auto [before_sync, synced_path] = stage_sync_job_during_load();
  const auto release = dir_ / "release";
  // Newest rule first: the first discovery sees the old file and the job's save lands after it;
  // the second discovery's first question waits for the test.
  ondrel_.on({"config", "path"}).wait_for_file(release).stdout(config_path_.string()).times(1);
  ondrel_.on({"config", "path"}).stdout(before_sync.string()).times(1);
  ondrel_.on({"config", "env-path"})
      .shell("cp '" + synced_path.string() + "' '" + state_path_.string() + "'")
      .stdout(env_path_.string())
      .times(1);

  auto loaded = std::async(std::launch::async, [&] { return load(); });
  const bool asked_again = bin_.wait_for_calls("ondrel", 3, 60s);
  const bool lock_free = foundation::state_file_mutex(state_path_).try_lock();
  if (lock_free) foundation::state_file_mutex(state_path_).unlock();
  velk::testing::write_file(release, "");
  const auto result = loaded.get();
  ASSERT_TRUE(asked_again);
  EXPECT_TRUE(lock_free) << "the load held the state file's lock while the runtime answered";
  ASSERT_TRUE(result && *result) << (result ? "" : result.error().to_string());
  ASSERT_EQ((*result)->providers.size(), 1u);
  EXPECT_EQ((*result)->providers[0].kind, "google");
  EXPECT_EQ(*parse_provider_config_sync_state(state_text()), **result);
}

}  // namespace
}  // namespace velk::daemon::providers
