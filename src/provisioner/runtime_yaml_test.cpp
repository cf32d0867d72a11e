#include "provisioner/runtime_yaml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provisioner/file_replacement.h"
#include "provisioner/runtime_access.h"
#include "provisioner/yaml_document.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

namespace velk::provisioner {
namespace {

namespace foundation = daemon::foundation;

namespace fs = std::filesystem;

YamlValue tree(std::string_view text) {
  auto value = parse_yaml_document(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().to_string());
  return value ? *value : YamlValue();
}

class RuntimeYamlTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir / "data/config.yaml"; }
  void write_config(std::string_view text) { dir.write("data/config.yaml", text); }
  // The file as the daemon reads it back.
  YamlValue written() {
    auto root = read_runtime_config_root(config());
    EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().to_string());
    return root ? *root : YamlValue();
  }
  foundation::Status write(RuntimeModelSelection selection, std::vector<RuntimeCustomProviderConfig> custom = {}) {
    return write_runtime_model_configuration(config(), selection, custom);
  }

  velk::testing::TempDir dir;
};

TEST_F(RuntimeYamlTest, NewFileGetsTheModelSectionAndProviders) {
  fs::create_directories(dir / "data");
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  ASSERT_TRUE(write({" custom:velk-openai ", " gpt-x "}, {{.name = " velk-openai ",
                                                           .base_url = " https://api.example/v1 ",
                                                           .default_model = " ",
                                                           .api_mode = " chat_completions "},
                                                          {.name = "b", .default_model = "m", .key_env = "KEY_ENV"}})
                  .has_value());
  EXPECT_EQ(written(), tree(R"(
model: {provider: "custom:velk-openai", default: gpt-x}
custom_providers:
  - {name: velk-openai, base_url: "https://api.example/v1", api_mode: chat_completions}
  - {name: b, base_url: "", default_model: m, key_env: KEY_ENV}
)"));
  struct stat info {};
  ASSERT_EQ(::stat(config().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(RuntimeYamlTest, RemovedKeysLetTheLastKeyTakeTheirPlace) {
  write_config(R"(
model:
  provider: old
  default: old-model
  base_url: http://x
  api_mode: responses
custom_providers: [{name: mine, base_url: u}]
agent: {max_turns: 10}
display: {theme: dark}
)");
  ASSERT_TRUE(write({"openrouter", std::nullopt}).has_value());
  EXPECT_EQ(written(), tree(R"(
model: {provider: openrouter, api_mode: responses, base_url: "http://x"}
display: {theme: dark}
agent: {max_turns: 10}
)"));

  ASSERT_TRUE(write({"custom:mine", std::nullopt}, {{"mine", "u2"}}).has_value());
  EXPECT_EQ(written(), tree(R"(
model: {provider: "custom:mine"}
display: {theme: dark}
agent: {max_turns: 10}
custom_providers: [{name: mine, base_url: u2}]
)"));
}

TEST_F(RuntimeYamlTest, OtherKeysKeepTheirValuesQuotingAndTags) {
  write_config(R"(# the user's own settings
version: "1.10"
answers: ["yes", "no", "null", "0755", "", "true"]
octal: 0755
flag: yes
limits: {timeout: 30, ratio: 0.5}
secret: !vault abc
custom_providers: "not even a list"
model: {provider: a, default: b}
)");
  const YamlValue before = written();
  ASSERT_TRUE(write({"a", "c"}, {{"n", "u"}}).has_value());
  YamlValue expected = before;
  expected.find("model")->set("default", YamlValue::string("c"));
  expected.set("custom_providers", tree("[{name: n, base_url: u}]"));
  EXPECT_EQ(written(), expected);
  const std::string text = velk::testing::read_file(config());
  EXPECT_NE(text.find("\"1.10\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"yes\""), std::string::npos) << text;
  EXPECT_NE(text.find("!vault"), std::string::npos) << text;
}

TEST_F(RuntimeYamlTest, TitleGenerationFallsBackToAuto) {
  struct Case {
    std::string auxiliary;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"{title_generation: {provider: NoNe}}", "{title_generation: {provider: auto, model: \"\"}}"},
      {"{title_generation: {model: keep}}", "{title_generation: {model: keep, provider: auto}}"},
      {"{title_generation: {provider: \"  \", model: ~}}", "{title_generation: {provider: auto, model: ~}}"},
      {"{title_generation: {provider: openai}}", "{title_generation: {provider: openai}}"},
      {"{title_generation: !t {provider: none}}", "{title_generation: !t {provider: auto, model: \"\"}}"},
      {"{title_generation: text}", "{title_generation: text}"},
      {"text", "text"},
      {"{other: 1}", "{other: 1}"},
  };
  for (const Case& c : cases) {
    write_config("auxiliary: " + c.auxiliary + "\n");
    ASSERT_TRUE(write({"p", std::nullopt}).has_value()) << c.auxiliary;
    EXPECT_EQ(*written().find("auxiliary"), tree(c.expected)) << c.auxiliary;
  }
  write_config("model: {provider: p}\n");
  ASSERT_TRUE(write({"p", std::nullopt}).has_value());
  EXPECT_EQ(written().find("auxiliary"), nullptr);
}

TEST_F(RuntimeYamlTest, UnusableDocumentsFailAndStayUnchanged) {
  const std::string path = config().string();
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases{
      {"null\n", "Ondrel runtime config '" + path + "' must contain a YAML mapping at the document root."},
      {"- a\n- b\n", "Ondrel runtime config '" + path + "' must contain a YAML mapping at the document root."},
      {"!tagged {a: 1}\n", "Ondrel runtime config '" + path + "' must contain a YAML mapping at the document root."},
      {"model:\nother: 1\n", "Ondrel runtime config field 'model' must be a YAML mapping."},
      {"model: !t {provider: x}\n", "Ondrel runtime config field 'model' must be a YAML mapping."},
      {"model: text\n", "Ondrel runtime config field 'model' must be a YAML mapping."},
      {"a: 1\nb: \xff\n", "Failed to read Ondrel runtime config '" + path + "': stream did not contain valid UTF-8"},
      {std::string("a: 1\nb: nu\0N\n", 13),
       "Failed to parse Ondrel runtime config '" + path + "': NUL characters are not allowed at line 2 column 6"},
      {"{a: 1},\n", "Failed to parse Ondrel runtime config '" + path +
                        "': deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) {
    write_config(c.content);
    auto result = write({"p", std::nullopt});
    ASSERT_FALSE(result.has_value()) << c.content;
    EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Message);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(velk::testing::read_file(config()), c.content);
  }
  write_config("a: [1, 2\n");
  auto broken = write({"p", std::nullopt});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("Failed to parse Ondrel runtime config '" + path + "': "))
      << broken.error().to_string();
}

TEST_F(RuntimeYamlTest, MissingFolderIsAWriteError) {
  auto result = write({"p", std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Failed to write Ondrel runtime config '" + config().string() +
                                            "': No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(RuntimeYamlTest, RewriteKeepsOwnerGroupAndMode) {
  write_config("model: {provider: a}\n");
  gid_t group = ::getegid();
  if (::geteuid() == 0) {
    if (auto daemon_group = lookup_group_id("daemon"); daemon_group && *daemon_group) group = **daemon_group;
  }
  ASSERT_EQ(::chown(config().c_str(), ::geteuid(), group), 0);
  ASSERT_EQ(::chmod(config().c_str(), 0604), 0);

  ASSERT_TRUE(write({"b", std::nullopt}).has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(config().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_gid, group);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(written(), tree("model: {provider: b}"));
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    EXPECT_EQ(entry.path().filename(), "config.yaml") << "left behind: " << entry.path();
  }
}

// Only root may give a new file another account's group: without that right the file keeps its
// inode, group and mode and takes the new bytes in place.
TEST(FileReplacement, WithoutTheRightToKeepTheGroupTheFileIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file a group its owner is not in";
  velk::testing::TempDir dir;
  const fs::path file = dir.write("settings.yaml", "old: 1\n");
  ASSERT_EQ(::chown(file.c_str(), velk::testing::kUnprivilegedId, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  const std::string outcome = velk::testing::run_unprivileged(dir.path(), [&] {
    auto replaced = replace_file_keeping_attributes(file, "new: 2\n");
    return replaced ? std::string("replaced") : replaced.error().to_string();
  });
  ASSERT_EQ(outcome, "replaced");
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_gid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.read("settings.yaml"), "new: 2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

// The file lies in the agent's home, which its account may change: a link in its place (to any
// YAML file of root's) is refused, and the file it leads to stays as it was.
TEST_F(RuntimeYamlTest, ALinkInTheFilesPlaceIsRefusedNotFollowed) {
  dir.write("elsewhere.yaml", "model: {provider: a}\nkeep: me\n");
  fs::create_directories(dir / "data");
  // Writable by a group: the way a folder an agent account may change looks, whoever runs the test.
  fs::permissions(dir / "data", fs::perms(0770));
  fs::permissions(dir.path(), fs::perms(0770));
  fs::create_symlink(dir / "elsewhere.yaml", config());
  auto result = write({"b", std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Failed to write Ondrel runtime config '" + config().string() +
                                            "': refusing to follow the symbolic link at " + config().string());
  EXPECT_EQ(dir.read("elsewhere.yaml"), "model: {provider: a}\nkeep: me\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(config())));

  // Nor through a link planted in the folder's place.
  fs::remove(config());
  fs::remove(dir / "data");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "other", dir / "data");
  ASSERT_FALSE(write({"b", std::nullopt}).has_value());
  EXPECT_TRUE(fs::is_empty(dir / "other"));
}

TEST_F(RuntimeYamlTest, SnapshotReadsModelAndDeclaredProviders) {
  write_config(R"(
model: !m {provider: " openrouter ", default: 7, base_url: [x]}
providers:
  42: {name: Answer, models: [a, " a ", 7, null, b, a, {x: 1}]}
  plain: just text
  ~: {name: null key}
  " ": {name: blank key}
  tagged: !p {api: chat, default_model: m1, models: text}
  empty: {}
)");
  auto snapshot = read_runtime_provider_catalog_snapshot(config());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->provider, "openrouter");
  EXPECT_EQ(snapshot->default_model, "7");
  EXPECT_EQ(snapshot->base_url, std::nullopt);
  EXPECT_EQ(snapshot->providers, (std::vector<RuntimeProviderCatalogSnapshotEntry>{
                                     {.id = "42", .name = "Answer", .models = {"a", "7", "b"}},
                                     {.id = "tagged", .api = "chat", .default_model = "m1"},
                                     {.id = "empty"},
                                 }));
}

TEST_F(RuntimeYamlTest, SnapshotOfMissingBlankOrNullModelIsEmpty) {
  auto missing = read_runtime_provider_catalog_snapshot(config());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, RuntimeProviderCatalogSnapshot{});
  write_config(" \n\t\n");
  auto blank = read_runtime_provider_catalog_snapshot(config());
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, RuntimeProviderCatalogSnapshot{});
  write_config("model:\nproviders: [a]\n");
  auto null_model = read_runtime_provider_catalog_snapshot(config());
  ASSERT_TRUE(null_model.has_value());
  EXPECT_EQ(*null_model, RuntimeProviderCatalogSnapshot{});
  write_config("[1]\n");
  EXPECT_FALSE(read_runtime_provider_catalog_snapshot(config()).has_value());
}

TEST(RuntimeCustomProviderToYaml, OptionalKeysOnlyWhenNotBlank) {
  const YamlValue mapping = runtime_custom_provider_to_yaml({"n", "u", " ", std::nullopt, "chat_completions"});
  ASSERT_EQ(mapping.entries().size(), 3u);
  EXPECT_EQ(mapping.entries()[0].key, YamlValue::string("name"));
  EXPECT_EQ(mapping.entries()[1].key, YamlValue::string("base_url"));
  EXPECT_EQ(mapping.entries()[2].key, YamlValue::string("api_mode"));
}

TEST(YamlValueAsTrimmedString, TextAndNumbersOnly) {
  EXPECT_EQ(yaml_value_as_trimmed_string(YamlValue::string("  x ")), "x");
  EXPECT_EQ(yaml_value_as_trimmed_string(YamlValue::string("   ")), std::nullopt);
  EXPECT_EQ(yaml_value_as_trimmed_string(resolve_plain_scalar("0x2A")), "42");
  EXPECT_EQ(yaml_value_as_trimmed_string(resolve_plain_scalar("2.50")), "2.5");
  EXPECT_EQ(yaml_value_as_trimmed_string(resolve_plain_scalar("true")), std::nullopt);
  EXPECT_EQ(yaml_value_as_trimmed_string(YamlValue::null()), std::nullopt);
  EXPECT_EQ(yaml_value_as_trimmed_string(YamlValue::tagged("!t", YamlValue::string("x"))), std::nullopt);
  EXPECT_EQ(yaml_value_as_trimmed_string(YamlValue::sequence()), std::nullopt);
}

}  // namespace
}  // namespace velk::provisioner
