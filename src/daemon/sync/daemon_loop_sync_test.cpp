// The built velk-daemon against the fake cloud: in loop mode it registers on its first tick and
// posts telemetry on every tick after that; a single pass runs one sync.
#include <filesystem>
#include <sys/stat.h>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/mcp/managed_mcp_files.h"
#include "daemon/mcp/required_mcp_prompt.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/hostile_files.h"
#include "testing/sanitizer_memory.h"
#include "testing/secret_scan.h"
#include "testing/slow_fuse.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A setup-complete device with every path in `dir`, against `cloud`.
void configure(testing::DaemonProcess& daemon, const testing::TempDir& dir, const testing::FakeCloud& cloud) {
  dir.write("bootstrap-state.json", R"({"version": 1,
    "device": {"hostname": "velk-loop", "hardware_model": "test-board", "serial_number": "LOOP-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})");
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string()});
}

// A manifest below `dir`'s setup root naming one required server whose skill is `skill_name`.
struct RequiredMcpManifest {
  mcp::ManagedMcpLayout layout;
  mcp::OndrelMcpSkillRegistration skill;
};
RequiredMcpManifest write_required_mcp_manifest(const testing::TempDir& dir, const std::string& skill_name) {
  const auto layout =
      mcp::ManagedMcpLayout::from_paths(provisioner::ProvisionerPaths::from_setup_root(dir / "setup"));
  const mcp::OndrelMcpSkillRegistration skill{skill_name, "d", "velk-attested-context", "Be brief.", {}};
  mcp::OndrelMcpServerFile server{.mcp_server = {.id = "velk-attested-context", .name = "n", .endpoint = "e",
                                                 .auth = {"bearer", "mcp-key", {}}, .capabilities = {}, .tools = {},
                                                 .tool_definitions = {}},
                                  .managed_by = "velk-cloud", .updated_at_unix = 1, .key_prefix = "", .required = true,
                                  .credential = std::nullopt, .skill = skill};
  testing::write_file(layout.manifest_path,
                      common::json::to_pretty(mcp::OndrelManagedMcpConfigManifest{"velk-cloud", 1, {server}}));
  return {layout, skill};
}

TEST(DaemonLoopSync, RegistersOnceAndPostsTelemetryOnEveryLaterTick) {
  testing::TempDir dir{"velk-sync-loop"};
  testing::FakeCloud cloud;
  // gpioinfo in the libgpiod 2 layout, found on PATH.
  testing::FakeBin bin;
  bin.program("gpioinfo").on({}).stdout("gpiochip0 - 2 lines:\n"
                                        "\tline   4:\t\"GPIO4\"         \tinput\n"
                                        "\tline  17:\t\"LED\"           \toutput active-low consumer=\"led0\"\n");

  testing::DaemonProcess daemon;
  configure(daemon, dir, cloud);
  daemon.path(bin.path_with_bin_first()).arg("--work-discovery-interval-seconds").arg("5");
  daemon.start();
  constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";
  const bool three_ticks = daemon.wait_until(
      [&](const std::string& out, const std::string&) { return count_of(out, kSynced) >= 3; }, 60s);
  auto result = daemon.stop();
  ASSERT_TRUE(three_ticks) << result.out << result.err;

  const std::size_t synced = count_of(result.out, kSynced);
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/register"), 1u);
  EXPECT_EQ(cloud.request_count(testing::FakeCloud::kExchangeRoute), 1u);
  const std::size_t posts = cloud.request_count("POST /api/v1/devices/{}/telemetry");
  // The first tick registers; each later one posts (the last may have posted as it was stopped).
  EXPECT_TRUE(posts == synced - 1 || posts == synced) << posts << " posts, " << synced << " syncs";
  for (const auto& post : cloud.requests_on("POST /api/v1/devices/{}/telemetry")) {
    EXPECT_EQ(post.path, "/api/v1/devices/device-1/telemetry");
    EXPECT_EQ(post.signature_valid, true);
    EXPECT_THAT(post.body, HasSubstr(R"("deviceName":"velk-loop","firmwareVersion":"0.1.0")"));
    EXPECT_THAT(post.body,
                HasSubstr(R"("gpioPins":[{"chip":"gpiochip0","line":4,"name":"GPIO4","direction":"input",)"
                          R"("activeLow":false},{"chip":"gpiochip0","line":17,"name":"LED","direction":"output",)"
                          R"("activeLow":true,"consumer":"led0"}])"));
  }

  EXPECT_THAT(result.out, HasSubstr("latest_health=warning queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=false"));
  EXPECT_EQ(count_of(result.out, "device_id=device-1 latest_health=healthy queued_job_count=0 queued_turn_count=0 "
                                 "pending_outbox_entries=0 used_device_credential=true"),
            synced - 1);
  EXPECT_EQ(count_of(result.out, "failed to sync"), 0u) << result.out;

  auto state = cloud::load_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json");
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->device_credential && state->claim_token);
  testing::assert_no_secrets(result.out + result.err, {{"access key", cloud.prototype_access_key()},
                                                       {"claim token", *state->claim_token},
                                                       {"credential", *state->device_credential}});
}

TEST(DaemonLoopSync, RuntimeCliThatPrintsWithoutEndLeavesTheDaemonSmall) {
  testing::TempDir dir{"velk-sync-loud-cli"};
  testing::FakeCloud cloud;
  testing::FakeBin bin;
  // The provider discovery's "config path" query (second tick, with the telemetry) prints 128 MiB,
  // marks that, then goes on printing until its time limit.
  const auto printed = dir / "printed";
  bin.program("ondrel")
      .on({"config", "path"})
      .shell("head -c 134217728 /dev/zero; : > '" + printed.string() + "'; exec cat /dev/zero");

  testing::DaemonProcess daemon;
  configure(daemon, dir, cloud);
  daemon.env("VELK_ONDREL_CLI_BIN_PATH", bin.program_path("ondrel").string())
      .arg("--work-discovery-interval-seconds")
      .arg("5");
  daemon.start();
  bool all_printed = false;
  for (int waited = 0; waited < 900 && !all_printed && daemon.running(); ++waited) {
    all_printed = std::filesystem::exists(printed);
    if (!all_printed) std::this_thread::sleep_for(100ms);
  }
  const double peak_kib = testing::process_status_kib(daemon.pid(), "VmHWM");
  auto result = daemon.stop();
  ASSERT_TRUE(all_printed) << result.describe() << "\n" << result.out << result.err;
  RecordProperty("vm_hwm_kib", static_cast<int>(peak_kib));
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 64 * 1024 + testing::kSanitizerMemoryKib) << "peak resident size in KiB";
}

// The runtime owns its "config.yaml": a FIFO there must cost a warning per tick, not the loop.
TEST(DaemonLoopSync, AFifoAtTheRuntimeConfigDoesNotStopTheTicks) {
  testing::TempDir dir{"velk-sync-fifo"};
  testing::FakeCloud cloud;
  const auto config_yaml = dir / "setup/runtime/ondrel/data/config.yaml";
  std::filesystem::create_directories(config_yaml.parent_path());
  ASSERT_EQ(::mkfifo(config_yaml.c_str(), 0600), 0);

  testing::DaemonProcess daemon;
  configure(daemon, dir, cloud);
  daemon.env("VELK_ONDREL_CLI_BIN_PATH", (dir / "no-such-ondrel").string())
      .arg("--work-discovery-interval-seconds")
      .arg("5");
  daemon.start();
  constexpr std::string_view kPosted = "latest_health=healthy queued_job_count=0 queued_turn_count=0 "
                                       "pending_outbox_entries=0 used_device_credential=true";
  const bool ticking = daemon.wait_until(
      [&](const std::string& out, const std::string&) { return count_of(out, kPosted) >= 2; }, 60s);
  auto result = daemon.stop();
  testing::release_fifo(config_yaml);  // in case a reader is still stuck there
  ASSERT_TRUE(ticking) << result.out << result.err;

  EXPECT_GE(cloud.request_count("POST /api/v1/devices/{}/telemetry"), 2u);
  EXPECT_THAT(result.out, HasSubstr("Unable to refresh provider sync telemetry before upload"));
  EXPECT_THAT(result.out, HasSubstr("Failed to read Ondrel runtime provider catalogs from '" + config_yaml.string()));
}

// A refresh-mcp-credential job whose secrets folder lies on a file system that holds every look at
// it: the job waits there, and the ticks go on posting telemetry, their prompt repair waiting on no
// lock the job holds.
TEST(DaemonLoopSync, AnMcpRefreshHeldOnItsSecretsHoldsNoTick) {
  testing::TempDir dir{"velk-sync-mcp-held"};
  testing::FakeCloud cloud;
  const auto layout = write_required_mcp_manifest(dir, "velk-context").layout;
  testing::SlowFuse held(layout.secrets_dir, "getattr");
  ASSERT_TRUE(held.mounted()) << held.output();

  testing::DaemonProcess daemon;
  testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-mcp", "1");
  testing::script_remote_job(cloud, "mcp-1", "refresh-mcp-credential",
                             R"({"configPath":"x","servers":[{"keyPrefix":"k","secret":"sk-held","isRequired":true,)"
                             R"("skillName":"velk-context-v2","mcpServer":{"id":"velk-attested-context","name":"n",)"
                             R"("endpoint":"https://mcp.example/v1","auth":{"type":"bearer","tokenRef":"mcp-key"},"capabilities":[],)"
                             R"("tools":[]}}]})");
  daemon.start();
  ASSERT_TRUE(held.wait_for_held(1)) << held.output() << daemon.stdout_so_far();
  constexpr std::string_view kTelemetry = "POST /api/v1/devices/{}/telemetry";
  const std::size_t before = cloud.request_count(kTelemetry);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (cloud.request_count(kTelemetry) < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t while_held = cloud.request_count(kTelemetry) - before;
  ASSERT_TRUE(held.release());
  auto result = daemon.stop();
  EXPECT_GE(while_held, 3u) << result.out << result.err;
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Managed MCP prompt/skill repair failed")));
}

TEST(DaemonOnceSync, OnePassRegistersThenTheNextPostsTelemetry) {
  testing::TempDir dir{"velk-sync-once"};
  testing::FakeCloud cloud;
  for (std::string_view expected : {"latest_health=warning queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=false",
                                    "latest_health=healthy queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=true"}) {
    testing::DaemonProcess daemon;
    configure(daemon, dir, cloud);
    auto result = daemon.arg("--once").run(60s);
    ASSERT_EQ(result.exit_code, 0) << result.describe() << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("synced one daemon runtime snapshot to velk Cloud device_id=device-1 " +
                                      std::string(expected)));
  }
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/register"), 1u);
  EXPECT_EQ(cloud.request_count(testing::FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/{}/telemetry"), 1u);
}

// The sync re-asserts the required prompt: a required server's deleted prompt file comes back.
TEST(DaemonOnceSync, RewritesTheDeletedPromptOfARequiredManagedMcpServer) {
  testing::TempDir dir{"velk-sync-mcp"};
  testing::FakeCloud cloud;
  const auto [layout, skill] = write_required_mcp_manifest(dir, "velk-attested-context");
  ASSERT_FALSE(std::filesystem::exists(layout.prompt_file("velk-attested-context")));

  testing::DaemonProcess daemon;
  configure(daemon, dir, cloud);
  auto result = daemon.arg("--once").run(60s);
  ASSERT_EQ(result.exit_code, 0) << result.describe() << result.out << result.err;
  EXPECT_EQ(testing::read_file(layout.prompt_file("velk-attested-context")),
            "Be brief.\n\n" + std::string(mcp::REQUIRED_MCP_SYSTEM_PROMPT));
  EXPECT_EQ(testing::read_file(layout.skill_file("velk-attested-context")), common::json::to_pretty(skill));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Managed MCP prompt/skill repair failed")));
}

// A cloud (or a proxy before it) that echoes each request in its error answers: the access key
// of the registration and the claim token of the exchange stay out of everything the daemon prints.
TEST(DaemonOnceSync, EchoedSecretsNeverReachTheOutput) {
  testing::TempDir dir{"velk-sync-echo"};
  testing::FakeCloud cloud;
  cloud.script("POST /api/v1/devices/register", testing::FakeCloudResponse::echo(400));
  cloud.script(std::string(testing::FakeCloud::kExchangeRoute), testing::FakeCloudResponse::echo(500));
  // Echoed registration, registration, echoed exchange, exchange and telemetry.
  const std::vector<std::optional<int>> exits{1, 0, 1, 0};
  std::string output;
  for (const auto& expected_exit : exits) {
    testing::DaemonProcess daemon;
    configure(daemon, dir, cloud);
    auto result = daemon.arg("--once").run(60s);
    EXPECT_EQ(result.exit_code, expected_exit) << result.describe() << result.out << result.err;
    output += result.out + result.err;
  }
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/{}/telemetry"), 1u);
  // The echoes did reach the error texts, with the secrets replaced.
  EXPECT_THAT(output, HasSubstr("returned HTTP 400: X-Velk-Prototype-Access: <redacted>"));
  EXPECT_THAT(output, HasSubstr(R"(returned HTTP 500: )" "\n" R"(    {"claimToken":"<redacted>"})"));

  auto state = cloud::load_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json");
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->claim_token);
  testing::assert_no_secrets(output, {{"access key", cloud.prototype_access_key()},
                                      {"claim token", *state->claim_token}});
}

// A credential from the cloud with a line break in it would add headers of its own to every
// signed request; it is refused before anything is sent.
TEST(DaemonOnceSync, ACredentialWithALineBreakIsNeverSent) {
  testing::TempDir dir{"velk-sync-crlf"};
  testing::FakeCloud cloud;
  cloud.script(std::string(testing::FakeCloud::kExchangeRoute),
               testing::FakeCloudResponse::json(200, R"({"deviceId":"device-1","deviceCredential":"C\r\nX-Injected: yes",)"
                                                     R"("credentialHeaderName":"X-Velk-Device-Credential",)"
                                                     R"("issuedAtIso":"2024-01-01T00:00:00Z"})"));
  for (int run = 0; run < 2; ++run) {
    testing::DaemonProcess daemon;
    configure(daemon, dir, cloud);
    auto result = daemon.arg("--once").run(60s);
    ASSERT_EQ(result.exit_code, 0) << result.describe() << result.out << result.err;
  }
  EXPECT_EQ(cloud.request_count(testing::FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/{}/telemetry"), 0u);
  for (const auto& request : cloud.requests()) {
    EXPECT_FALSE(request.header("X-Injected").has_value()) << request.raw_head;
  }
  auto state = cloud::load_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->device_credential, "C\r\nX-Injected: yes");
  EXPECT_THAT(state->last_error.value_or(""),
              HasSubstr("/api/v1/devices/device-1/telemetry failed: the X-Velk-Device-Credential header holds a "
                        "control character"));
}

}  // namespace
}  // namespace velk::daemon::sync
