// The dispatcher in process: every row of the action table with a fake systemctl and doubles
// behind the handler seam.
#include "daemon/jobs/job_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/providers/provider_sync_job.h"
#include "testing/fake_bin.h"
#include "testing/fake_catalog.h"
#include "testing/scoped_env.h"
#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using foundation::Result;
using Path = std::filesystem::path;

constexpr std::string_view kAppsRemoved =
    "is no longer supported; the LLM app build pipeline was removed in apps-access-infrastructure v1. ";

class JobDispatcherTest : public ::testing::Test {
 protected:
  JobDispatcherTest() {
    auto& c = inputs_.config;
    c.setup_root = dir_ / "setup";
    c.state_path = dir_ / "bootstrap-state.json";
    c.bootstrap_complete_marker = dir_ / "bootstrap-complete";
    c.update_status_path = dir_ / "runtime/update-status.json";
    c.systemctl_bin = bin_.program_path("systemctl").string();
    c.systemd_run_bin = bin_.program_path("systemd-run").string();
    inputs_.cli_executable_path = bin_.program_path("ondrel");
    std::filesystem::create_directories(c.setup_root);
    for (const char* unit : {"velk-ondrel-ble.service", "avahi-daemon.service", "nginx.service",
                             "velk-ondrel-gateway.service", "velk-ondrel-local-api.service"}) {
      bin_.systemctl().set_unit(unit);
    }
    handlers_ = recording_handlers();
  }

  // Doubles that record each call ("name arg...") and succeed.
  DeviceJobHandlers recording_handlers() {
    DeviceJobHandlers h;
    const auto status = [this](std::string name) {
      return [this, name](const foundation::RuntimeDaemonConfig&) -> foundation::Status {
        calls_.push_back(name);
        return {};
      };
    };
    h.schedule_delayed_daemon_restart_handoff = status("daemon-restart");
    h.schedule_delayed_reboot_handoff = status("reboot");
    h.schedule_delayed_runtime_cleanup_handoff = status("runtime-cleanup");
    h.perform_cloud_factory_reset = status("factory-reset");
    h.read_configure_ssh_access_payload = [this](const common::json::Value& p) -> Result<SshAccessKey> {
      calls_.push_back("read-ssh");
      if (!p.is_object()) return std::unexpected(foundation::DaemonError::json("expected struct ConfigureSshAccessPayload"));
      return SshAccessKey{p["publicKey"].get<std::string>(), p["label"].get<std::string>()};
    };
    h.ensure_ssh_service_is_active = [this](const std::string& systemctl) -> foundation::Status {
      calls_.push_back("ensure-ssh " + Path(systemctl).filename().string());
      return {};
    };
    h.install_managed_ssh_key = [this](const std::string& key) -> foundation::Status {
      calls_.push_back("install-key " + key);
      return {};
    };
    h.remove_managed_ssh_key = [this]() -> foundation::Status {
      calls_.push_back("remove-key");
      return {};
    };
    h.read_wallet_metadata_payload = [this](const common::json::Value& p) -> Result<WalletMetadata> {
      calls_.push_back("read-wallet");
      if (!p.is_object()) return std::unexpected(foundation::DaemonError::json("expected struct WalletMetadataPayload"));
      return WalletMetadata{p["walletId"].get<std::string>(), p["custodyMode"].get<std::string>(), p};
    };
    h.process_sync_wallet_metadata_job = [this](const Path& root, const Path& secrets,
                                                const WalletMetadata& w) -> Result<Path> {
      calls_.push_back("write-wallet " + std::filesystem::relative(secrets, root).string() + " " + w.wallet_id);
      return root / "runtime/ondrel/config/wallets" / (w.wallet_id + ".json");
    };
    h.wallet_secret_path = [](const Path& secrets, const std::string& id) { return secrets / ("wallet-" + id + ".json"); };
    h.wallet_secret_exists = [this](const Path& file) {
      calls_.push_back("secret-exists " + file.filename().string());
      return std::filesystem::exists(file);
    };
    h.generate_and_store_wallet_keypair = [this](const Path& key, const Path& secret) -> Result<std::string> {
      calls_.push_back("generate " + key.filename().string() + " " + secret.filename().string());
      return std::string("0xADDR");
    };
    h.execute_kanban_task = [this](const Path&, const CloudRemoteJob& job, const std::string& device,
                                   const Path& cli) -> Result<CloudJobCompletion> {
      calls_.push_back("kanban " + job.id + " " + device + " " + cli.filename().string());
      return CloudJobCompletion{.state = "failed", .summary = "Kanban said no.", .agent_session_id = "s-1"};
    };
    h.apply_available_updates = [this](const foundation::RuntimeDaemonConfig&, const health::RuntimeHealthSnapshot&,
                                       const std::string& device) -> Result<CloudJobCompletion> {
      calls_.push_back("apply " + device);
      return CloudJobCompletion{.state = "succeeded", .summary = "Applied."};
    };
    return h;
  }

  Result<CloudJobCompletion> run(std::string kind, std::optional<std::string> payload = std::nullopt) {
    job_.id = "job-1";
    job_.action_kind = std::move(kind);
    job_.updated_at_iso = "2026-01-02T03:04:05Z";
    job_.payload.reset();
    if (payload) job_.payload = common::json::Value::parse(*payload);
    const JobDispatch dispatch{inputs_, bootstrap_, plan_, bridge_state_, job_, device_name_};
    return execute_cloud_job_locally(dispatch, handlers_);
  }

  std::string error_of(std::string kind, std::optional<std::string> payload = std::nullopt) {
    auto done = run(std::move(kind), std::move(payload));
    return done ? "succeeded: " + done->summary : done.error().to_string();
  }

  std::vector<std::string> restarts() const {
    std::vector<std::string> out;
    for (auto& line : bin_.call_lines("systemctl")) {
      if (line.starts_with("restart")) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_{"velk-dispatch"};
  testing::FakeBin bin_;
  JobPassInputs inputs_;
  common::BootstrapState bootstrap_;
  std::optional<provisioner::InstallPlan> plan_;
  cloud::CloudBridgeState bridge_state_;
  CloudRemoteJob job_;
  std::string device_name_ = "D";
  DeviceJobHandlers handlers_;
  std::vector<std::string> calls_;
};

TEST(ActionLabel, NamesEveryKind) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"restart-ble", "Restart BLE onboarding"},
      {"restart-avahi", "Restart local discovery"},
      {"restart-nginx", "Restart Nginx"},
      {"restart-ondrel", "Restart Ondrel"},
      {"restart-gateway", "Restart gateway"},
      {"restart-local-api", "Restart local API"},
      {"restart-daemon", "Restart daemon"},
      {"reboot-device", "Reboot device"},
      {"runtime-cleanup", "Runtime cleanup"},
      {"factory-reset-device", "Factory reset device"},
      {"clear-staged-config", "Clear staged config"},
      {"repair-runtime-access", "Repair runtime access"},
      {"configure-ssh-access", "Install SSH key"},
      {"revoke-ssh-access", "Remove SSH key"},
      {"collect-support-bundle", "Collect bundle"},
      {"execute-kanban-task", "Execute Kanban task"},
      {"create-ondrel-session", "Create Ondrel session"},
      {"refresh-mcp-credential", "Refresh MCP configuration"},
      {"sync-provider-config", "Remote action"},
      {"sync-wallet-metadata", "Remote action"},
      {"check-for-updates", "Check updates"},
      {"apply-updates", "Apply updates"},
      {"compile-agent", "Compile agent"},
      {"unpublish-application", "Unpublish app"},
      {"delete-application", "Delete app"},
      {"materialize-application-placeholder", "Remote action"},
      {"publish-application", "Publish app"},
      {"compile-application", "Build app"},
      {"build-application-frontend", "Build app frontend"},
      {"Restart-BLE", "Remote action"},
      {"restart-ble ", "Remote action"},
      {"", "Remote action"},
  };
  for (const auto& [kind, label] : table) EXPECT_EQ(action_label(kind), label) << kind;
}

TEST_F(JobDispatcherTest, ServiceRestarts) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table{
      {"restart-ble", "velk-ondrel-ble.service", "BLE onboarding restarted on D."},
      {"restart-avahi", "avahi-daemon.service", "Local discovery restarted on D."},
      {"restart-nginx", "nginx.service", "Nginx restarted on D."},
      {"restart-ondrel", "velk-ondrel-gateway.service", "Ondrel restarted on D."},
      {"restart-gateway", "velk-ondrel-gateway.service", "Gateway restarted on D."},
      {"restart-local-api", "velk-ondrel-local-api.service", "Local API restarted on D."},
  };
  for (const auto& [kind, unit, summary] : table) {
    SCOPED_TRACE(kind);
    bin_.systemctl().program().clear_rules();
    const auto before = restarts().size();
    auto done = run(kind);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded", .summary = summary}));
    ASSERT_EQ(restarts().size(), before + 1);
    EXPECT_EQ(restarts().back(), "restart " + unit);

    bin_.systemctl().program().on({"restart", unit}).stderr("Job for " + unit + " failed.\n").exit(1);
    EXPECT_EQ(error_of(kind), "Job for " + unit + " failed.");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(JobDispatcherTest, HandoffsAndFactoryResetGoThroughTheSeam) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table{
      {"restart-daemon", "daemon-restart", "Runtime daemon restart scheduled on D."},
      {"reboot-device", "reboot", "Device reboot scheduled on D."},
      {"runtime-cleanup", "runtime-cleanup", "Runtime cleanup scheduled on D; staged configuration is preserved."},
      {"factory-reset-device", "factory-reset",
       "Factory reset started on D; BLE onboarding is open while network access is preserved."},
  };
  for (const auto& [kind, call, summary] : table) {
    SCOPED_TRACE(kind);
    calls_.clear();
    auto done = run(kind);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->summary, summary);
    EXPECT_THAT(calls_, ElementsAre(call));
  }
  handlers_.schedule_delayed_reboot_handoff = [](const foundation::RuntimeDaemonConfig&) -> foundation::Status {
    return foundation::fail_message("Failed to start transient timer unit");
  };
  EXPECT_EQ(error_of("reboot-device"), "Failed to start transient timer unit");
}

TEST_F(JobDispatcherTest, AHandlersErrorFailsTheAction) {
  handlers_ = test::failing_handlers();
  for (const std::string kind : {"restart-daemon", "reboot-device", "runtime-cleanup", "factory-reset-device",
                                 "revoke-ssh-access", "execute-kanban-task", "apply-updates"}) {
    EXPECT_EQ(error_of(kind), kind + " has no handler in this test");
  }
  EXPECT_EQ(error_of("configure-ssh-access", R"({"publicKey":"k"})"),
            "configure-ssh-access job payload was invalid: configure-ssh-access has no handler in this test");
  EXPECT_EQ(error_of("sync-wallet-metadata", R"({"walletId":"w"})"),
            "sync-wallet-metadata has no handler in this test");
}

TEST_F(JobDispatcherTest, SshAccessRows) {
  EXPECT_EQ(error_of("configure-ssh-access"), "configure-ssh-access job payload was missing");
  EXPECT_EQ(error_of("configure-ssh-access", "null"), "configure-ssh-access job payload was missing");
  EXPECT_EQ(error_of("configure-ssh-access", "7"),
            "configure-ssh-access job payload was invalid: expected struct ConfigureSshAccessPayload");
  calls_.clear();
  auto installed = run("configure-ssh-access", R"({"publicKey":"ssh-ed25519 AAA","label":"laptop"})");
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(installed->summary, "Managed SSH key 'laptop' installed for velk on D.");
  EXPECT_THAT(calls_, ElementsAre("read-ssh", "ensure-ssh systemctl", "install-key ssh-ed25519 AAA"));

  handlers_.ensure_ssh_service_is_active = [](const std::string&) -> foundation::Status {
    return foundation::fail_message("ssh.service is not active");
  };
  calls_.clear();
  EXPECT_EQ(error_of("configure-ssh-access", R"({"publicKey":"k","label":"l"})"), "ssh.service is not active");
  EXPECT_THAT(calls_, ElementsAre("read-ssh"));  // no key installed

  auto removed = run("revoke-ssh-access");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->summary, "Managed SSH key removed from velk on D.");
}

TEST_F(JobDispatcherTest, WalletGeneratesAKeyOnlyForABrokeredWalletWithoutSecret) {
  EXPECT_EQ(error_of("sync-wallet-metadata"), "sync-wallet-metadata job payload was missing");
  EXPECT_EQ(error_of("sync-wallet-metadata", "[1]"), "JSON error: expected struct WalletMetadataPayload");

  calls_.clear();
  auto brokered = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":"velk_brokered"})");
  ASSERT_TRUE(brokered) << brokered.error().to_string();
  const Path config = inputs_.config.setup_root / "runtime/ondrel/config/wallets/w1.json";
  EXPECT_EQ(brokered->summary, "Wallet metadata synced on D; wallet config written to " + config.string() +
                                   ". Generated keypair — public address: 0xADDR.");
  EXPECT_EQ(brokered->agent_session_id, "0xADDR");
  EXPECT_THAT(calls_, ElementsAre("read-wallet", "write-wallet runtime/secrets w1", "secret-exists wallet-w1.json",
                                  "generate install-secrets.key wallet-w1.json"));

  for (const std::string mode : {"Velk_brokered", "velk_brokered ", "self_custody"}) {
    calls_.clear();
    auto other = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":")" + mode + R"("})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->summary, "Wallet metadata synced on D; wallet config written to " + config.string() + ".");
    EXPECT_FALSE(other->agent_session_id);
    EXPECT_EQ(calls_.size(), 2u) << mode;  // no secret check, no key
  }

  testing::write_file(inputs_.config.setup_root / "runtime/secrets/wallet-w1.json", "{}");
  calls_.clear();
  auto existing = run("sync-wallet-metadata", R"({"walletId":"w1","custodyMode":"velk_brokered"})");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->agent_session_id);
  EXPECT_EQ(calls_.back(), "secret-exists wallet-w1.json");
}

TEST_F(JobDispatcherTest, KanbanAndApplyCompletionsPassThrough) {
  auto kanban = run("execute-kanban-task");
  ASSERT_TRUE(kanban);
  EXPECT_EQ(*kanban, (CloudJobCompletion{.state = "failed", .summary = "Kanban said no.", .agent_session_id = "s-1"}));
  auto applied = run("apply-updates");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->summary, "Applied.");
  EXPECT_THAT(calls_, ElementsAre("kanban job-1 D ondrel", "apply D"));
}

TEST_F(JobDispatcherTest, RejectedAndUnknownKinds) {
  EXPECT_EQ(error_of("compile-application"),
            "compile-application " + std::string(kAppsRemoved) +
                "Create a placeholder instead via materialize-application-placeholder.");
  EXPECT_EQ(error_of("build-application-frontend"),
            "build-application-frontend " + std::string(kAppsRemoved) +
                "Build your frontend over SSH and place the output in the project folder.");
  for (const std::string kind : {"unknown-kind", "Restart-Ble", " restart-ble", "restart-blf", ""}) {
    auto done = run(kind);
    ASSERT_TRUE(done) << kind;
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "failed", .summary = "Remote action failed on D."}));
  }
  auto publish = run("publish-application");
  ASSERT_TRUE(publish);
  EXPECT_EQ(*publish, (CloudJobCompletion{.state = "failed", .summary = "Publish app failed on D."}));
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(JobDispatcherTest, ApplicationRowsCheckTheirPayloads) {
  for (const std::string kind : {"compile-agent", "unpublish-application", "delete-application",
                                 "materialize-application-placeholder"}) {
    EXPECT_EQ(error_of(kind), kind + " job payload was missing");
    EXPECT_EQ(error_of(kind, "null"), kind + " job payload was missing");
    EXPECT_THAT(error_of(kind, "7"), ::testing::StartsWith(kind + " job payload was invalid: "));
  }
}

TEST_F(JobDispatcherTest, SupportBundleAttachesTheDocument) {
  auto done = run("collect-support-bundle");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->summary, "Support bundle collected from D.");
  ASSERT_TRUE(done->support_bundle_artifact);
  EXPECT_TRUE(common::json::Value::parse(*done->support_bundle_artifact).is_object());
}

TEST_F(JobDispatcherTest, ClearStagedConfigRefusesWhileSetupRuns) {
  const Path root = inputs_.config.setup_root;
  const auto stage = [&](std::string progress) {
    testing::write_file(root / "staged-config.json", "{}");
    testing::write_file(root / "staged-secrets.json", "{}");
    testing::write_file(root / "install-progress.json", progress);
  };
  for (const std::string refused : {R"({"state":"running","step":"install"})", R"({"state":"queued","step":"install"})"}) {
    stage(refused);
    EXPECT_EQ(error_of("clear-staged-config"),
              "recovery actions are unavailable while local setup orchestration is running");
    EXPECT_TRUE(std::filesystem::exists(root / "staged-config.json"));
    EXPECT_TRUE(std::filesystem::exists(root / "staged-secrets.json"));
  }
  for (const std::string allowed : {R"({"state":"queued","step":"draft-saved"})", R"({"state":"failed"})", "not json"}) {
    stage(allowed);
    auto done = run("clear-staged-config");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->summary, "Staged configuration and install progress cleared on D.");
    for (const auto name : kStagedSetupFiles) EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
  }
  EXPECT_TRUE(run("clear-staged-config"));  // none of the files there

  // A folder in a file's place is not emptied; the files before it stay removed.
  stage(R"({"state":"idle"})");
  std::filesystem::remove(root / "staged-secrets.json");
  testing::write_file(root / "staged-secrets.json/keep", "x");
  EXPECT_THAT(error_of("clear-staged-config"), HasSubstr("I/O error: "));
  EXPECT_FALSE(std::filesystem::exists(root / "staged-config.json"));
  EXPECT_TRUE(std::filesystem::exists(root / "staged-secrets.json/keep"));
}

TEST_F(JobDispatcherTest, RepairWithoutRuntimeBinaryFailsWithTheProvisionerText) {
  EXPECT_EQ(error_of("repair-runtime-access"),
            "managed Ondrel runtime binary is unavailable; rerun provisioning before repairing runtime access");
}

TEST_F(JobDispatcherTest, CreateOndrelSessionAttachesTheSessionId) {
  bin_.program("ondrel").on_prefix({"chat"}).stdout("Hi\nSession: 20240606_000000_ffffff\n");
  auto done = run("create-ondrel-session");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded",
                                       .summary = "Ondrel session 20240606_000000_ffffff created on D.",
                                       .agent_session_id = "20240606_000000_ffffff"}));
}

TEST_F(JobDispatcherTest, McpRefreshWithoutPayloadFails) {
  EXPECT_EQ(error_of("refresh-mcp-credential"), "refresh-mcp-credential job payload was missing");
}

TEST_F(JobDispatcherTest, McpRefreshSummaryNamesTheManifest) {
  testing::ScopedEnv env;
  env.set("PATH", bin_.path_with_bin_first());  // its gateway restart runs "systemctl" from PATH
  const std::string payload = R"({"configPath": "/ignored", "servers": [{"keyPrefix": "sk", "secret": "s-1",
      "mcpServer": {"id": "github", "name": "GitHub", "endpoint": "https://mcp.example/v1",
                    "auth": {"type": "bearer", "tokenRef": "mcp-key"}, "capabilities": [], "tools": []}}]})";
  const Path manifest = inputs_.config.setup_root / "runtime/ondrel/config/mcp-servers/velk-managed-mcp-servers.json";
  EXPECT_EQ(error_of("refresh-mcp-credential", payload),
            "succeeded: MCP configuration refreshed on D; managed Ondrel MCP manifest written to " + manifest.string() +
                ".");
  EXPECT_TRUE(std::filesystem::exists(manifest));
  EXPECT_THAT(restarts(), ElementsAre("restart velk-ondrel-gateway.service"));
}

TEST_F(JobDispatcherTest, ProviderSyncRestartsTheGatewayAndKeepsStateOnFailure) {
  testing::FakeCatalog catalog;
  catalog.serve_models("/v1/models", testing::CatalogStyle::OpenAi, {"gpt-live"});
  const std::string one = R"({"selectedProvider":"openai","selectedModel":"gpt-live","providers":[
      {"kind":"openai","settings":{"base_url":")" + catalog.base_url() + R"(/v1"},
       "secrets":{"api_key":"sk-1"},"defaultModel":"gpt-live"}]})";
  auto synced = run("sync-provider-config", one);
  ASSERT_TRUE(synced) << synced.error().to_string();
  EXPECT_EQ(synced->summary,
            "Provider configuration synced on D; 1 provider configuration(s) materialized and 1 catalog refresh(es) "
            "completed.");
  EXPECT_THAT(restarts(), ElementsAre("restart velk-ondrel-gateway.service"));

  auto cleared = run("sync-provider-config", R"({"selectedProvider":"","selectedModel":"","providers":[]})");
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(cleared->summary,
            "Provider configuration cleared on D; the managed gateway was restarted with no synced providers.");

  const Path state_file = dir_ / "runtime/provider-config-state.json";
  std::filesystem::remove(state_file);
  bin_.systemctl().program().on({"restart", "velk-ondrel-gateway.service"}).stderr("Job for gateway failed.\n").exit(1);
  EXPECT_EQ(error_of("sync-provider-config", one), "Job for gateway failed.");
  EXPECT_TRUE(std::filesystem::exists(state_file));
}

// The trees runtime clean-up removes lie on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(velk::testing::private_tmp_failure(velk::testing::temp_root()), "");
}

}  // namespace
}  // namespace velk::daemon::jobs
