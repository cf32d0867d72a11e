#include "daemon/mcp/mcp_repair.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/mcp/mcp_test_support.h"
#include "daemon/mcp/required_mcp_prompt.h"
#include "testing/log_capture.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

const std::string kPrompt(REQUIRED_MCP_SYSTEM_PROMPT);
constexpr std::string_view kMalformed =
    "WARN velk_daemon: Skipping managed MCP prompt repair because the on-disk manifest is malformed manifest_path=";

OndrelMcpServerFile server(std::string id, bool required, std::optional<OndrelMcpSkillRegistration> skill) {
  return OndrelMcpServerFile{.mcp_server = {.id = id, .name = id, .endpoint = "e", .auth = {"bearer", "mcp-key", {}},
                                            .capabilities = {}, .tools = {}, .tool_definitions = {}},
                             .managed_by = "velk-cloud",
                             .updated_at_unix = 1,
                             .key_prefix = "",
                             .required = required,
                             .credential = std::nullopt,
                             .skill = std::move(skill)};
}

OndrelMcpSkillRegistration skill(std::string name, std::string addition) {
  return {std::move(name), "d", "id", std::move(addition), {"applications.create"}};
}

void write_manifest(const ManagedMcpLayout& layout, const std::vector<OndrelMcpServerFile>& servers) {
  testing::write_file(layout.manifest_path, json::to_pretty(OndrelManagedMcpConfigManifest{"velk-cloud", 1, servers}));
}

TEST(McpRepair, RequiredServersGetTheirPromptAndSkillBackAndOthersAreLeftAlone) {
  ScratchDevice device;
  ServerSpec required{.id = "velk-attested-context", .is_required = true, .skill_name = "attested"};
  ServerSpec plain{.id = "github", .skill_name = "gh", .system_prompt_addition = "Use GitHub."};
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({required, plain})));
  const auto layout = device.layout();
  const std::string skill_before = testing::read_file(layout.skill_file("attested"));
  for (const char* name : {"attested", "gh"}) fs::remove(layout.prompt_file(name));
  fs::remove(layout.skill_file("attested"));
  const auto files_before = files_below(device.setup_root());

  auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_TRUE(repaired->manifest_present);
  EXPECT_EQ(repaired->prompt_paths, std::vector<std::string>{layout.prompt_file("attested").string()});
  EXPECT_EQ(repaired->skill_paths, std::vector<std::string>{layout.skill_file("attested").string()});
  EXPECT_EQ(testing::read_file(layout.prompt_file("attested")), kPrompt);
  EXPECT_EQ(testing::read_file(layout.skill_file("attested")), skill_before);
  EXPECT_EQ(testing::file_mode(layout.prompt_file("attested")), 0600u);
  EXPECT_FALSE(fs::exists(layout.prompt_file("gh")));
  auto files_after = files_below(device.setup_root());
  files_after.erase("runtime/ondrel/config/system-prompts/attested.md");
  files_after.erase("runtime/ondrel/config/skills/attested.json");
  EXPECT_EQ(files_after, files_before) << "nothing else written";
}

TEST(McpRepair, ThePromptGetsTheRequiredTextWhileTheSkillKeepsTheStoredAddition) {
  ScratchDevice device;
  const auto layout = device.layout();
  const auto stored = skill("brief", "Be brief.");
  write_manifest(layout, {server("a", true, stored), server("b", false, skill("other", "x"))});
  for (int pass = 0; pass < 2; ++pass) {
    auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    EXPECT_EQ(testing::read_file(layout.prompt_file("brief")), "Be brief.\n\n" + kPrompt);
    EXPECT_EQ(testing::read_file(layout.skill_file("brief")), json::to_pretty(stored));
    EXPECT_EQ(files_below(device.runtime_root()),
              (std::set<std::string>{"config/mcp-servers/velk-managed-mcp-servers.json", "config/skills/brief.json",
                                     "config/system-prompts/brief.md"}));
  }
  EXPECT_EQ(testing::file_mode(layout.skills_dir), 0700u);
  EXPECT_EQ(testing::file_mode(layout.prompts_dir), 0700u);
}

// The repair runs on every sync: files that are right stay untouched (same inode, folders not
// changed either), while an edited file or a widened mode is put right at the next call.
TEST(McpRepair, FilesThatAreAlreadyRightAreNotWrittenAgain) {
  ScratchDevice device;
  const auto layout = device.layout();
  write_manifest(layout, {server("a", true, skill("brief", "Be brief.")), server("b", true, skill("long", ""))});
  ASSERT_TRUE(repair_managed_mcp_prompt_and_skill(device.setup_root()));
  const auto status_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  };
  const std::vector<fs::path> files = {layout.prompt_file("brief"), layout.skill_file("brief"),
                                       layout.prompt_file("long"), layout.skill_file("long")};
  std::vector<ino_t> inodes;
  for (const auto& file : files) inodes.push_back(status_of(file).st_ino);
  const auto folder_changed = [&](const fs::path& folder) {
    const timespec changed = status_of(folder).st_ctim;
    return std::pair{changed.tv_sec, changed.tv_nsec};
  };
  const auto skills_ctime = folder_changed(layout.skills_dir);
  const auto prompts_ctime = folder_changed(layout.prompts_dir);
  // Past the file system's coarse clock, so a change to a folder would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto again = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->prompt_paths.size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(status_of(files[i]).st_ino, inodes[i]) << files[i];
  EXPECT_EQ(folder_changed(layout.skills_dir), skills_ctime);
  EXPECT_EQ(folder_changed(layout.prompts_dir), prompts_ctime);

  testing::write_file(layout.prompt_file("brief"), "Be brief.\n\nedited");
  ::chmod(layout.skill_file("long").c_str(), 0644);
  ASSERT_TRUE(repair_managed_mcp_prompt_and_skill(device.setup_root()));
  EXPECT_EQ(testing::read_file(layout.prompt_file("brief")), "Be brief.\n\n" + kPrompt);
  EXPECT_EQ(testing::file_mode(layout.prompt_file("brief")), 0600u);
  EXPECT_EQ(testing::file_mode(layout.skill_file("long")), 0600u);
  EXPECT_NE(status_of(layout.skill_file("long")).st_ino, inodes[3]);
  EXPECT_EQ(status_of(layout.prompt_file("long")).st_ino, inodes[2]);
}

TEST(McpRepair, WithoutAManifestNothingIsCreated) {
  ScratchDevice device;
  testing::LogCapture logs;
  auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->manifest_present);
  EXPECT_TRUE(repaired->prompt_paths.empty());
  EXPECT_TRUE(fs::is_empty(device.setup_root()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(McpRepair, AMalformedManifestIsOneWarningPerCallAndTouchesNothing) {
  const struct {
    const char* what;
    std::string text;
    std::string detail;  // the start of it
  } cases[] = {
      {"missing keyPrefix",
       R"({"managedBy":"velk-cloud","updatedAtUnix":1,"servers":[{"mcpServer":["s","S","e",["b","t"],[],[]],)"
       R"("managedBy":"velk-cloud","updatedAtUnix":1,"required":true}]})",
       "<redacted>"},
      {"trailing value", R"({"managedBy":"m","updatedAtUnix":1,"servers":[]} [])", "trailing characters at line 1 column "},
  };
  for (const auto& c : cases) {
    ScratchDevice device;
    const auto layout = device.layout();
    testing::write_file(layout.manifest_path, c.text);
    const auto files_before = files_below(device.setup_root());
    testing::LogCapture logs;
    for (int call = 1; call <= 2; ++call) {
      auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
      ASSERT_TRUE(repaired) << c.what;
      EXPECT_FALSE(repaired->manifest_present);
      EXPECT_EQ(logs.count(std::string(kMalformed) + layout.manifest_path.string() + " detail=" + c.detail),
                static_cast<std::size_t>(call))
          << c.what << "\n" << logs.text();
    }
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(files_below(device.setup_root()), files_before) << c.what;
    EXPECT_FALSE(fs::exists(layout.skills_dir)) << c.what;
  }
}

TEST(McpRepair, AnUnsafeSkillNameInTheManifestIsSkippedWithAWarning) {
  ScratchDevice device;
  const auto layout = device.layout();
  write_manifest(layout, {server("bad", true, skill("../../../../escaped", "x")), server("good", true, skill("ok", ""))});
  testing::LogCapture logs;
  auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_EQ(repaired->prompt_paths, std::vector<std::string>{layout.prompt_file("ok").string()});
  EXPECT_EQ(testing::read_file(layout.prompt_file("ok")), kPrompt);
  EXPECT_FALSE(fs::exists(device.setup_root() / "escaped.md"));
  EXPECT_FALSE(fs::exists(device.setup_root() / "escaped.json"));
  EXPECT_EQ(logs.count("WARN velk_daemon: Skipping a managed MCP skill whose name would leave its folder manifest_path=" +
                       layout.manifest_path.string()),
            1u)
      << logs.text();
}

TEST(McpRepair, AManifestThatCannotBeReadIsAnIoError) {
  ScratchDevice device;
  fs::create_directories(device.layout().manifest_path);
  auto repaired = repair_managed_mcp_prompt_and_skill(device.setup_root());
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().kind(), foundation::DaemonError::Kind::Io);
}

}  // namespace
}  // namespace velk::daemon::mcp
