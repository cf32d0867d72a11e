// The refresh job against names and manifests that try to reach outside the managed folders, and
// against removals that could take a file it has just written.
#include "daemon/mcp/mcp_refresh.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/mcp/mcp_refresh_test_support.h"
#include "daemon/mcp/mcp_test_support.h"
#include "testing/log_capture.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Safe forms: names from the cloud never reach outside their folders, and the removal never takes
// a file this job has just written.

TEST(McpRefreshSafety, AnUnsafeSkillNameFailsTheJobBeforeThatServerWritesAnything) {
  for (const std::string& name : std::vector<std::string>{"../../x", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    ScratchDevice device;
    ServerSpec unsafe = plain("unsafe");
    unsafe.is_required = true;
    unsafe.skill_name = name;
    auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({plain(), unsafe}));
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().to_string(),
              "refresh-mcp-credential job payload included an MCP server with an unsafe skill name");
    // Only the first server's files; nothing of the unsafe one, nothing outside the tree.
    EXPECT_EQ(files_below(device.setup_root()), (std::set<std::string>{"phase3/install-secrets.key",
                                                                        "runtime/ondrel/config/mcp-servers/github.json",
                                                                        "runtime/ondrel/secrets/mcp-github.json"}))
        << name;
    EXPECT_TRUE(device.systemctl_calls().empty());
  }
  // A plain server without an addition has no skill, so its name is never used.
  ScratchDevice device;
  ServerSpec unused = plain();
  unused.skill_name = "../../x";
  EXPECT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({unused})));
}

TEST(McpRefreshSafety, AnOldManifestWithAnUnsafeNameIsSkippedByTheRemoval) {
  ScratchDevice device;
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()})));
  // An altered manifest points the plain server's skill outside the skills folder.
  const auto layout = device.layout();
  OndrelManagedMcpConfigManifest altered = read_manifest(device);
  altered.servers[1].skill = OndrelMcpSkillRegistration{"../../../../victim", "d", "github", "p", {}};
  testing::write_file(layout.manifest_path, json::to_pretty(altered));
  const auto victim = device.setup_root() / "victim.json";
  testing::write_file(victim, "keep me");

  testing::LogCapture logs;
  auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({attested()}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(testing::read_file(victim), "keep me");
  EXPECT_EQ(logs.count("WARN velk_daemon: Skipping a managed MCP skill whose name would leave its folder manifest_path=" +
                       layout.manifest_path.string()),
            1u)
      << logs.text();
  // The rest of the dropped server went as usual.
  EXPECT_FALSE(fs::exists(layout.server_file("github")));
  EXPECT_FALSE(fs::exists(layout.secret_file("github")));
}

// The secret file of a dropped server is the one the daemon names for its id: whatever file an
// altered manifest puts in "encryptedTokenPath" stays.
TEST(McpRefreshSafety, AnOldManifestsSecretPathIsNeverRemoved) {
  struct Case {
    std::string what;
    std::function<fs::path(const ScratchDevice&)> target;
  };
  const std::vector<Case> cases = {
      {"a file outside the tree", [](const ScratchDevice& d) { return d.setup_root() / "victim.json"; }},
      {"the key file", [](const ScratchDevice& d) { return d.layout().key_path; }},
      {"a file of its own folder", [](const ScratchDevice& d) { return d.layout().secrets_dir / "operator.json"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDevice device;
    ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()})));
    const auto layout = device.layout();
    const fs::path victim = c.target(device);
    if (!fs::exists(victim)) testing::write_file(victim, "keep me");
    const std::string before = testing::read_file(victim);
    OndrelManagedMcpConfigManifest altered = read_manifest(device);
    altered.servers[1].credential->encrypted_token_path = victim.string();
    testing::write_file(layout.manifest_path, json::to_pretty(altered));

    auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({attested()}));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(testing::read_file(victim), before);
    EXPECT_FALSE(fs::exists(layout.secret_file("github"))) << "the secret the daemon wrote for the id";
    EXPECT_FALSE(fs::exists(layout.server_file("github")));
    EXPECT_TRUE(fs::exists(layout.secret_file("velk-attested-context")));
  }
}

TEST(McpRefreshSafety, FilesThisJobWroteSurviveTheRemoval) {
  ScratchDevice device;
  const auto layout = device.layout();
  // "a b" and "a-b" share the stem "a-b"; the attested server's skill goes over to another server.
  ServerSpec spaced = plain("a b");
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), spaced})));
  ServerSpec dashed = plain("a-b");
  dashed.is_required = true;
  dashed.skill_name = "velk-attested-context";
  dashed.system_prompt_addition = "Taken over.";
  ServerSpec kept = attested();
  kept.skill_name.reset();
  auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({kept, dashed}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(files_below(device.runtime_root()), (std::set<std::string>{
                                                    "config/mcp-servers/velk-managed-mcp-servers.json",
                                                    "config/mcp-servers/velk-attested-context.json",
                                                    "config/mcp-servers/a-b.json",
                                                    "secrets/mcp-velk-attested-context.json",
                                                    "secrets/mcp-a-b.json",
                                                    "config/skills/velk-attested-context.json",
                                                    "config/system-prompts/velk-attested-context.md",
                                                }));
  EXPECT_THAT(testing::read_file(layout.prompt_file("velk-attested-context")), ::testing::StartsWith("Taken over.\n\n"));
  EXPECT_EQ(read_server_file(layout.server_file("a-b")).mcp_server.id, "a-b");
  // Every file the new manifest names is there.
  for (const auto& server : read_manifest(device).servers) {
    EXPECT_TRUE(fs::exists(server.credential->encrypted_token_path));
    if (server.skill) {
      EXPECT_TRUE(fs::exists(layout.skill_file(server.skill->name)));
    }
  }
}

TEST(McpRefreshSafety, AServerWhoseStemIsTheManifestsNameNeverRemovesTheManifest) {
  ScratchDevice device;
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({plain("velk-managed-mcp-servers"), plain()})));
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({plain()})));
  EXPECT_EQ(read_manifest(device).servers.size(), 1u);
}

// The removal reaches each folder as the writes do: a link planted higher up, in a folder the agent
// runtime's account may write, is refused rather than followed to remove a file of that name there.
TEST(McpRefreshSafety, TheRemovalNeverFollowsALinkPlantedOnTheWay) {
  testing::TempDir dir;
  testing::write_file(dir / "elsewhere/secrets/mcp-old.json", "keep me");
  testing::write_file(dir / "elsewhere/mcp-servers/old.json", "keep me too");
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms(0770));
  fs::create_directory_symlink(dir / "elsewhere", dir / "runtime/planted");
  ManagedMcpLayout layout = ManagedMcpLayout::from_config_dir(dir / "runtime/planted");
  layout.secrets_dir = dir / "runtime/planted/secrets";
  OndrelManagedMcpConfigManifest previous;
  OndrelMcpServerFile old;
  old.mcp_server.id = "old";
  old.credential = OndrelMcpCredentialRef{};
  previous.servers.push_back(old);
  auto removed = remove_stale_mcp_managed_artifacts(layout, previous, {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_string(), "refusing to follow the symbolic link at " + (dir / "runtime/planted").string());
  EXPECT_EQ(testing::read_file(dir / "elsewhere/secrets/mcp-old.json"), "keep me");
  EXPECT_EQ(testing::read_file(dir / "elsewhere/mcp-servers/old.json"), "keep me too");
}

}  // namespace
}  // namespace velk::daemon::mcp
