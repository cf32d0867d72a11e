// The refresh job against a scratch setup root, with the fake systemctl first on PATH.
#include "daemon/mcp/mcp_refresh.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/mcp/mcp_refresh_test_support.h"
#include "daemon/mcp/mcp_secret_key.h"
#include "daemon/mcp/mcp_test_support.h"
#include "daemon/mcp/required_mcp_prompt.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"

namespace velk::daemon::mcp {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;

constexpr std::string_view kRestart = "restart velk-ondrel-gateway.service";

const std::set<std::string> kAttestedAndGithubFiles = {
    "config/mcp-servers/velk-managed-mcp-servers.json",
    "config/mcp-servers/velk-attested-context.json",
    "config/mcp-servers/github.json",
    "secrets/mcp-velk-attested-context.json",
    "secrets/mcp-github.json",
    "config/skills/velk-attested-context.json",
    "config/system-prompts/velk-attested-context.md",
};

TEST(McpRefresh, WritesEveryFilePrivatelyAndRestartsTheGatewayUnderEitherUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    UmaskGuard umask(mask);
    ScratchDevice device;
    auto manifest_path = refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()}));
    ASSERT_TRUE(manifest_path) << manifest_path.error().to_string();
    const ManagedMcpLayout layout = device.layout();
    EXPECT_EQ(*manifest_path, layout.manifest_path);
    EXPECT_EQ(device.systemctl_calls(), std::vector<std::string>{std::string(kRestart)});

    EXPECT_EQ(files_below(device.runtime_root()), kAttestedAndGithubFiles) << "umask " << mask;
    for (const auto& file : kAttestedAndGithubFiles) {
      const auto path = device.runtime_root() / file;
      EXPECT_EQ(testing::file_mode(path), 0600u) << file;
      EXPECT_NE(testing::read_file(path).back(), '\n') << file;
    }
    EXPECT_EQ(files_below(device.setup_root() / "phase3"), std::set<std::string>{"install-secrets.key"});
    EXPECT_EQ(testing::file_mode(layout.key_path), 0600u);
    for (const auto& folder : {layout.server_dir, layout.secrets_dir, layout.skills_dir, layout.prompts_dir,
                               layout.key_path.parent_path()}) {
      EXPECT_EQ(testing::file_mode(folder), 0700u) << folder;
    }

    EXPECT_EQ(testing::read_file(layout.prompt_file("velk-attested-context")), REQUIRED_MCP_SYSTEM_PROMPT);
    const OndrelManagedMcpConfigManifest manifest = read_manifest(device);
    ASSERT_EQ(manifest.servers.size(), 2u);
    EXPECT_EQ(manifest.managed_by, "velk-cloud");
    EXPECT_EQ(manifest.servers[0], read_server_file(layout.server_file("velk-attested-context")));
    EXPECT_EQ(manifest.servers[1], read_server_file(layout.server_file("github")));
    EXPECT_EQ(manifest.servers[0].updated_at_unix, manifest.updated_at_unix);
    const OndrelMcpServerFile& required = manifest.servers[0];
    EXPECT_TRUE(required.required);
    ASSERT_TRUE(required.skill && required.credential);
    EXPECT_EQ(*required.skill, json::parse_record<OndrelMcpSkillRegistration>(
                                   testing::read_file(layout.skill_file("velk-attested-context")))
                                   .value());
    EXPECT_EQ(required.skill->description, DEFAULT_MCP_SKILL_DESCRIPTION);
    EXPECT_EQ(required.skill->tools, std::vector<std::string>{"applications.create"});
    EXPECT_EQ(required.credential->encrypted_token_path, layout.secret_file("velk-attested-context").string());
    EXPECT_EQ(required.credential->key_path, layout.key_path.string());
    EXPECT_EQ(required.credential->algorithm, "XChaCha20-Poly1305");
    EXPECT_FALSE(manifest.servers[1].required);
    EXPECT_FALSE(manifest.servers[1].skill);
  }
}

// The secret file as the agent runtime reads it.
std::string decrypted(const ScratchDevice& device, std::string_view server_id) {
  const auto layout = device.layout();
  const McpSecretKey key =
      derive_mcp_secret_key(load_or_create_mcp_secret_key_material(layout.key_path).value()).value();
  return decrypt_credential(json::parse_value(testing::read_file(layout.secret_file(server_id))).value(), key);
}

TEST(McpRefresh, ValuesTakenFromThePayload) {
  const struct {
    const char* what;
    ServerSpec server;
    std::function<void(const ScratchDevice&, const OndrelMcpServerFile&)> check;
  } cases[] = {
      {"isRequired absent", plain(), [](const auto&, const auto& f) { EXPECT_FALSE(f.required); }},
      {"blank tokenRef", ServerSpec{.id = "s", .secret = " sk-1 ", .token_ref = "  "},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         EXPECT_EQ(f.mcp_server.auth.token_ref, "mcp-key");
         EXPECT_EQ(f.credential->token_ref, "mcp-key");
         EXPECT_EQ(json::parse_value(testing::read_file(d.layout().secret_file("s"))).value()["tokenRef"], "mcp-key");
         EXPECT_EQ(decrypted(d, "s"), R"({"apiKey":"sk-1","tokenRef":"mcp-key"})");
       }},
      {"tokenRef trimmed", ServerSpec{.id = "s", .token_ref = " github-token "},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         EXPECT_EQ(f.mcp_server.auth.token_ref, "github-token");
         EXPECT_EQ(decrypted(d, "s"), R"({"apiKey":"sk-test-secret","tokenRef":"github-token"})");
       }},
      {"keyPrefix of spaces", ServerSpec{.id = "s", .key_prefix = "   "},
       [](const auto&, const auto& f) { EXPECT_EQ(f.key_prefix, ""); }},
      {"blank headerName and auth type", ServerSpec{.id = "s", .auth_type = " ", .header_name = "  "},
       [](const auto&, const auto& f) {
         EXPECT_EQ(f.mcp_server.auth.type, "");
         EXPECT_FALSE(f.mcp_server.auth.header_name);
       }},
      {"headerName trimmed", ServerSpec{.id = "s", .header_name = " X-Api-Key "},
       [](const auto&, const auto& f) { EXPECT_EQ(f.mcp_server.auth.header_name, "X-Api-Key"); }},
      {"no skillName", ServerSpec{.id = "s", .is_required = true, .system_prompt_addition = "x"},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         EXPECT_FALSE(f.skill);
         EXPECT_TRUE(fs::is_directory(d.layout().skills_dir));
         EXPECT_TRUE(fs::is_directory(d.layout().prompts_dir));
         EXPECT_TRUE(fs::is_empty(d.layout().skills_dir));
         EXPECT_TRUE(fs::is_empty(d.layout().prompts_dir));
       }},
      {"plain server with a skill name but no addition", ServerSpec{.id = "s", .skill_name = "k", .system_prompt_addition = " "},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         EXPECT_FALSE(f.skill);
         EXPECT_FALSE(fs::exists(d.layout().skill_file("k")));
       }},
      {"plain server with a skill", ServerSpec{.id = "s", .skill_name = " k ", .skill_description = " d ",
                                               .system_prompt_addition = " Be brief. "},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         ASSERT_TRUE(f.skill);
         EXPECT_EQ(f.skill->name, "k");
         EXPECT_EQ(f.skill->description, "d");
         EXPECT_EQ(testing::read_file(d.layout().prompt_file("k")), "Be brief.");
       }},
      {"required server with a skill name and no addition", ServerSpec{.id = "s", .is_required = true, .skill_name = "k"},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         ASSERT_TRUE(f.skill);
         EXPECT_EQ(f.skill->system_prompt_addition, REQUIRED_MCP_SYSTEM_PROMPT);
         EXPECT_EQ(testing::read_file(d.layout().prompt_file("k")), REQUIRED_MCP_SYSTEM_PROMPT);
       }},
      {"required server with an addition",
       ServerSpec{.id = "s", .is_required = true, .skill_name = "k", .system_prompt_addition = "Be brief. "},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         const std::string merged = "Be brief.\n\n" + std::string(REQUIRED_MCP_SYSTEM_PROMPT);
         EXPECT_EQ(f.skill->system_prompt_addition, merged);
         EXPECT_EQ(testing::read_file(d.layout().prompt_file("k")), merged);
       }},
      {"id with spaces", ServerSpec{.id = " github ", .is_required = true, .skill_name = "k"},
       [](const ScratchDevice& d, const OndrelMcpServerFile& f) {
         EXPECT_EQ(f.mcp_server.id, "github");
         EXPECT_EQ(f.skill->server_id, " github ");
         EXPECT_TRUE(fs::exists(d.layout().secret_file("github")));
       }},
      {"skill name with a space stays as it is", ServerSpec{.id = "s", .is_required = true, .skill_name = "my skill"},
       [](const ScratchDevice& d, const OndrelMcpServerFile&) {
         EXPECT_TRUE(fs::exists(d.layout().skills_dir / "my skill.json"));
         EXPECT_TRUE(fs::exists(d.layout().prompts_dir / "my skill.md"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDevice device;
    auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({c.server}));
    ASSERT_TRUE(done) << done.error().to_string();
    // The server file sits under the setup root whatever "configPath" said.
    const auto files = files_below(device.layout().server_dir);
    ASSERT_EQ(files.size(), 2u);
    const OndrelManagedMcpConfigManifest manifest = read_manifest(device);
    ASSERT_EQ(manifest.servers.size(), 1u);
    EXPECT_EQ(manifest.servers[0], read_server_file(device.layout().server_file(c.server.id)));
    c.check(device, manifest.servers[0]);
  }
}

TEST(McpRefresh, ASecondJobRemovesExactlyTheFilesOfWhatItDropped) {
  ScratchDevice device;
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()})));
  ServerSpec renamed = attested();
  renamed.skill_name = "velk-context-v2";
  auto second = refresh_mcp_credential(device.setup_root(), refresh_payload({renamed}));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(files_below(device.runtime_root()), required_server_files("velk-context-v2"));
  EXPECT_EQ(device.systemctl_calls().size(), 2u);
  // A dropped server whose files are partly gone already.
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()})));
  fs::remove(device.layout().secret_file("github"));
  auto third = refresh_mcp_credential(device.setup_root(), refresh_payload({attested()}));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_FALSE(fs::exists(device.layout().server_file("github")));
}

TEST(McpRefresh, AFailingServerLeavesEarlierFilesAndTheManifestAndRestartsNothing) {
  ScratchDevice device;
  ASSERT_TRUE(refresh_mcp_credential(device.setup_root(), refresh_payload({attested(), plain()})));
  const std::string manifest_before = testing::read_file(device.layout().manifest_path);
  ServerSpec changed = attested();
  changed.key_prefix = "sk-changed";
  ServerSpec nameless = plain("second");
  nameless.name = " \t";
  auto failed = refresh_mcp_credential(device.setup_root(), refresh_payload({changed, nameless}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "refresh-mcp-credential job payload included an MCP server without a name");
  EXPECT_EQ(testing::read_file(device.layout().manifest_path), manifest_before);
  EXPECT_EQ(read_server_file(device.layout().server_file("velk-attested-context")).key_prefix, "sk-changed");
  EXPECT_FALSE(fs::exists(device.layout().secret_file("second")));
  EXPECT_TRUE(fs::exists(device.layout().server_file("github"))) << "nothing removed";
  EXPECT_EQ(device.systemctl_calls().size(), 1u) << "only the first job restarted the gateway";
}

TEST(McpRefresh, AFailedRestartIsOneWarningAndTheJobStillSucceeds) {
  ScratchDevice device;
  device.bin().systemctl().fail_to_start(std::string(kOndrelGatewayUnit));
  testing::LogCapture logs;
  auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({plain()}));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, device.layout().manifest_path);
  EXPECT_EQ(device.systemctl_calls(), std::vector<std::string>{std::string(kRestart)});
  EXPECT_EQ(logs.count("WARN velk_daemon: Failed to restart Ondrel after refreshing managed MCP configuration "
                       "service=velk-ondrel-gateway.service detail="),
            1u)
      << logs.text();
  EXPECT_EQ(logs.lines().size(), 1u) << logs.text();
}

TEST(McpRefresh, PayloadErrors) {
  json::Value two_element_entry = refresh_payload({});
  two_element_entry["servers"] = json::Value::array({json::Value::array({"sk", "secret-value"})});
  json::Value no_servers{{"configPath", "/x"}};
  ServerSpec blank_id = plain(" ");
  ServerSpec blank_endpoint = plain();
  blank_endpoint.endpoint = "";
  ServerSpec blank_secret = plain();
  blank_secret.secret = "\n";
  const struct {
    const char* what;
    std::optional<json::Value> payload;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "refresh-mcp-credential job payload was missing"},
      {"no servers", json::Value{{"configPath", "/x"}, {"servers", json::Value::array()}},
       "refresh-mcp-credential job payload did not include any MCP servers"},
      {"servers missing", no_servers, "refresh-mcp-credential job payload was invalid: missing field `servers`"},
      {"configPath missing", json::Value{{"servers", json::Value::array()}},
       "refresh-mcp-credential job payload was invalid: missing field `configPath`"},
      {"servers not a list", json::Value{{"configPath", "/x"}, {"servers", json::Value::object()}},
       "refresh-mcp-credential job payload was invalid: invalid type: map, expected a sequence"},
      {"entry as a two-element array", two_element_entry,
       "refresh-mcp-credential job payload was invalid: invalid length 3, expected struct ManagedMcpServerPayload "
       "with 7 elements"},
      {"payload as a list", json::Value::array({"/x"}),
       "refresh-mcp-credential job payload was invalid: invalid length 1, expected struct "
       "McpCredentialRefreshPayload with 2 elements"},
      {"blank id", refresh_payload({blank_id}), "refresh-mcp-credential job payload included an MCP server without an id"},
      {"blank endpoint", refresh_payload({blank_endpoint}),
       "refresh-mcp-credential job payload included an MCP server without an endpoint"},
      {"blank secret", refresh_payload({blank_secret}),
       "refresh-mcp-credential job payload included an MCP server without a secret"},
  };
  for (const auto& c : cases) {
    ScratchDevice device;
    auto done = refresh_mcp_credential(device.setup_root(), c.payload);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().to_string(), c.error) << c.what;
    EXPECT_TRUE(device.systemctl_calls().empty()) << c.what;
    EXPECT_FALSE(fs::exists(device.layout().manifest_path)) << c.what;
  }
}

TEST(McpRefresh, ASecretInAMistypedFieldStaysOutOfTheErrorAndTheLog) {
  const std::string planted = "sk-live-PLANTED-4f9a\"quoted";
  for (const char* field : {"/servers/0/isRequired", "/servers/0/mcpServer", "/servers/0/mcpServer/capabilities",
                            "/servers/0"}) {
    ScratchDevice device;
    json::Value payload = refresh_payload({plain()});
    payload[json::Value::json_pointer(field)] = planted;
    testing::LogCapture logs;
    auto done = refresh_mcp_credential(device.setup_root(), payload);
    ASSERT_FALSE(done) << field;
    EXPECT_THAT(done.error().to_string(), HasSubstr("refresh-mcp-credential job payload was invalid: invalid type: "))
        << field;
    testing::assert_no_secrets(done.error().to_string() + logs.text(), {{"planted key", planted}, {"its start", "sk-live"}});
  }
}

TEST(McpRefresh, ManifestThatDoesNotParseFailsEveryJobBeforeAnyWrite) {
  ScratchDevice device;
  const auto layout = device.layout();
  testing::write_file(layout.manifest_path, R"({"managedBy":"velk-cloud"})");
  auto done = refresh_mcp_credential(device.setup_root(), refresh_payload({plain()}));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().to_string(), ::testing::StartsWith("failed to parse existing managed MCP manifest " +
                                                              layout.manifest_path.string() +
                                                              ": missing field `updatedAtUnix` at line 1 column "));
  EXPECT_EQ(files_below(device.runtime_root()), std::set<std::string>{"config/mcp-servers/velk-managed-mcp-servers.json"});
  EXPECT_FALSE(fs::exists(layout.key_path));
}

}  // namespace
}  // namespace velk::daemon::mcp
