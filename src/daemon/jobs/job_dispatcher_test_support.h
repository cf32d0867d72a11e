#pragma once
// The dispatcher tests' fixture: one job run through the action table with a fake systemctl and
// doubles behind the handler seam that record each call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/jobs/job_dispatcher.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs::test {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;

using foundation::Result;
using Path = std::filesystem::path;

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

}  // namespace velk::daemon::jobs::test
