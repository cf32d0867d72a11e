#include "daemon/mcp/managed_mcp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/mcp/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

TEST(ManagedMcpFileStem, KeepsOnlyAsciiLettersDigitsDashAndUnderscore) {
  const struct {
    std::string_view id;
    std::string_view stem;
  } cases[] = {
      {"github", "github"},
      {" My Server (prod) ", "My-Server--prod"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},  // "Ünïcode": one "-" per character, not per byte
      {"MCP_Tools-2", "MCP_Tools-2"},
      {"", "managed-mcp-server"},
      {" \t\n\xE2\x80\x83", "managed-mcp-server"},  // an em space is Unicode white space too
      {"---", "managed-mcp-server"},
      {"\xC3\xBC", "managed-mcp-server"},
      {"../../etc/passwd", "etc-passwd"},
      {"a b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(managed_mcp_file_stem(c.id), c.stem) << c.id;
  EXPECT_EQ(managed_mcp_server_config_path("/r/config", "velk-attested-context"),
            fs::path("/r/config/mcp-servers/velk-attested-context.json"));
}

TEST(ManagedMcpLayout, FilesLieInTheRuntimeTreeOfTheSetupRoot) {
  const auto layout = ManagedMcpLayout::from_paths(provisioner::ProvisionerPaths::from_setup_root("/s"));
  EXPECT_EQ(layout.manifest_path, fs::path("/s/runtime/ondrel/config/mcp-servers/velk-managed-mcp-servers.json"));
  EXPECT_EQ(layout.secret_file(" My Server "), fs::path("/s/runtime/ondrel/secrets/mcp-My-Server.json"));
  EXPECT_EQ(layout.key_path, fs::path("/s/phase3/install-secrets.key"));
  // Skill names are file names as they stand.
  EXPECT_EQ(layout.skill_file("my skill"), fs::path("/s/runtime/ondrel/config/skills/my skill.json"));
  EXPECT_EQ(layout.prompt_file("my skill"), fs::path("/s/runtime/ondrel/config/system-prompts/my skill.md"));
}

TEST(ManagedMcpSkillNames, NamesThatCouldLeaveTheirFolderAreUnsafe) {
  using namespace std::string_view_literals;
  for (std::string_view name : {"."sv, ".."sv, "../../x"sv, "/etc/x"sv, "a/b"sv, "a\\b"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_safe_skill_name(name)) << name;
  }
  for (std::string_view name : {"velk", "my skill", "...", ".hidden", "a..b", "\xC3\x9C"}) {
    EXPECT_TRUE(is_safe_skill_name(name)) << name;
  }
}

constexpr std::string_view kDescriptor =
    R"({"id":"s","name":"S","endpoint":"e","auth":{"type":"b","tokenRef":"t"},"capabilities":[],"tools":[]})";

std::string server_with(std::string_view tail) {
  return R"({"mcpServer":)" + std::string(kDescriptor) +
         R"(,"managedBy":"velk-cloud","updatedAtUnix":1,"keyPrefix":"sk")" + std::string(tail) + "}";
}

std::string manifest_of(std::string_view servers) {
  return R"({"managedBy":"velk-cloud","updatedAtUnix":1,"servers":)" + std::string(servers) + "}";
}

TEST(ManagedMcpManifestReader, Cases) {
  const std::string server_array = "[" + std::string(kDescriptor) + R"(,"m",1,"k",true,null,null])";
  const struct {
    const char* what;
    std::string text;
    const char* error_start;  // nullptr: reads
  } cases[] = {
      {"no servers", manifest_of("[]"), nullptr},
      {"servers null", manifest_of("null"), "invalid type: null, expected a sequence at line 1 column "},
      {"extra top-level key", R"({"x":1,"managedBy":"m","updatedAtUnix":1,"servers":[]})", nullptr},
      {"managedBy missing", R"({"updatedAtUnix":1,"servers":[]})", "missing field `managedBy` at line 1 column "},
      {"managedBy and servers missing", R"({"updatedAtUnix":1})", "missing field `managedBy` at line 1 column "},
      {"credential and skill absent", manifest_of("[" + server_with(R"(,"required":false)") + "]"), nullptr},
      {"credential and skill null",
       manifest_of("[" + server_with(R"(,"required":false,"credential":null,"skill":null)") + "]"), nullptr},
      {"required as a string", manifest_of("[" + server_with(R"(,"required":"true")") + "]"),
       "invalid type: string \"true\", expected a boolean at line 1 column "},
      {"required missing", manifest_of("[" + server_with("") + "]"), "missing field `required` at line 1 column "},
      {"keyPrefix missing", manifest_of(R"([{"mcpServer":)" + std::string(kDescriptor) +
                                        R"(,"managedBy":"m","updatedAtUnix":1,"required":true}])"),
       "missing field `keyPrefix` at line 1 column "},
      {"negative time", R"({"managedBy":"m","updatedAtUnix":-1,"servers":[]})",
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {"second value", manifest_of("[]") + " {}", "trailing characters at line 1 column "},
      {"white space after", manifest_of("[]") + " \t\r\n", nullptr},
      {"server as a string", manifest_of(R"(["x"])"),
       "invalid type: string \"x\", expected struct OndrelMcpServerFile at line 1 column "},
      {"credential as a number", manifest_of("[" + server_with(R"(,"required":false,"credential":3)") + "]"),
       "invalid type: integer `3`, expected struct OndrelMcpCredentialRef at line 1 column "},
      {"manifest as a full array", R"(["m",1,[)" + server_array + "]]", nullptr},
      {"manifest as a short array", R"(["m",1])",
       "invalid length 2, expected struct OndrelManagedMcpConfigManifest with 3 elements at line 1 column "},
      {"server array without its skill", manifest_of("[" + server_array.substr(0, server_array.size() - 6) + "]]"),
       "invalid length 6, expected struct OndrelMcpServerFile with 7 elements at line 1 column "},
      {"short credential array",
       manifest_of("[" + server_with(R"(,"required":false,"credential":["t","p","k"])") + "]"),
       "invalid length 3, expected struct OndrelMcpCredentialRef with 4 elements at line 1 column "},
      {"short skill array", manifest_of("[" + server_with(R"(,"required":false,"skill":["n","d","s","p"])") + "]"),
       "invalid length 4, expected struct OndrelMcpSkillRegistration with 5 elements at line 1 column "},
      {"full skill array", manifest_of("[" + server_with(R"(,"required":true,"skill":["n","d","s","p",[]])") + "]"),
       nullptr},
  };
  for (const auto& c : cases) {
    auto manifest = parse_managed_mcp_manifest(c.text);
    if (!c.error_start) {
      EXPECT_TRUE(manifest) << c.what << ": " << manifest.error().detail();
    } else {
      ASSERT_FALSE(manifest) << c.what;
      EXPECT_TRUE(manifest.error().detail().starts_with(c.error_start)) << c.what << ": " << manifest.error().detail();
    }
  }
}

TEST(ManagedMcpRecords, ServerWithoutSkillHasNoSkillKeyAndANullCredential) {
  OndrelMcpServerFile server{.mcp_server = {.id = "s", .name = "S", .endpoint = "e", .auth = {"b", "t", {}},
                                            .capabilities = {}, .tools = {}, .tool_definitions = {}},
                             .managed_by = "velk-cloud",
                             .updated_at_unix = 5,
                             .key_prefix = "",
                             .required = false,
                             .credential = std::nullopt,
                             .skill = std::nullopt};
  const std::string text = json::to_pretty(server);
  EXPECT_EQ(text.find("\"skill\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"credential\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
}

TEST(ManagedMcpWriting, FoldersAre0700AndFiles0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    testing::TempDir dir;
    test_support::UmaskGuard umask(mask);
    const auto folder = dir / "a/b/skills";
    ASSERT_TRUE(ensure_private_folder(folder));
    EXPECT_EQ(testing::file_mode(folder), 0700u);
    EXPECT_EQ(testing::file_mode(dir / "a/b"), 0777u & ~mask) << "parents keep the default";
    // A stale temporary file, even one holding a link, is replaced.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (folder / "x.md.tmp").c_str()), 0);
    ASSERT_TRUE(write_private_file(folder / "x.md", "prompt"));
    EXPECT_EQ(testing::read_file(folder / "x.md"), "prompt");
    EXPECT_EQ(testing::file_mode(folder / "x.md"), 0600u);
    EXPECT_FALSE(fs::exists(folder / "x.md.tmp"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  }
}

TEST(ManagedMcpWriting, ALinkInAFoldersPlaceIsNotGivenTheMode) {
  testing::TempDir dir;
  const auto outside = dir.mkdir("outside");
  fs::permissions(outside, fs::perms(0755));
  fs::create_directories(dir / "config");
  // Writable by a group, as a folder of the agent runtime's tree may be: a link there is refused.
  fs::permissions(dir / "config", fs::perms(0770));
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "config/skills").c_str()), 0);
  auto made = ensure_private_folder(dir / "config/skills");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "refusing to follow the symbolic link at " + (dir / "config/skills").string());
  EXPECT_EQ(testing::file_mode(outside), 0755u);
}

// A link planted higher up (in a folder the agent runtime's account may write) is refused too:
// nothing is made, re-moded or written where it leads.
TEST(ManagedMcpWriting, ALinkOnTheWayIsRefusedAndNothingIsWrittenThroughIt) {
  testing::TempDir dir;
  const auto outside = dir.mkdir("outside");
  fs::permissions(outside, fs::perms(0755));
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms(0770));
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "runtime/config").c_str()), 0);
  const std::string refusal = "refusing to follow the symbolic link at " + (dir / "runtime/config").string();
  auto folder = ensure_private_folder(dir / "runtime/config/mcp-servers");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), refusal);
  auto file = write_private_file(dir / "runtime/config/mcp-servers/x.json", "{}");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), refusal);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(testing::file_mode(outside), 0755u);
}

TEST(ManagedMcpWriting, ManifestTextIsAbsentWithoutAFileAndAnIoErrorForAFolder) {
  testing::TempDir dir;
  auto absent = read_managed_mcp_manifest_text(dir / "none.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto folder = read_managed_mcp_manifest_text(dir.mkdir("folder.json"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), foundation::DaemonError::Kind::Io);
}

}  // namespace
}  // namespace velk::daemon::mcp
