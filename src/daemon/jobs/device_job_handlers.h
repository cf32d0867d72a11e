#pragma once
// The job handlers that the dispatcher reaches through function objects: the delayed handoffs,
// the factory reset, managed SSH access, the wallet, the kanban task and applying updates. The
// dispatcher owns each row's order of calls, payload-missing check and summary; a handler only
// does its step and returns its error as a DaemonError (its display text ends up in the report).
//
// `device_job_handlers()` is what the daemon runs; tests build their own set with doubles.

#include <filesystem>
#include <functional>
#include <string>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::jobs {

// What the dispatcher needs of a "configure-ssh-access" payload.
struct SshAccessKey {
  std::string public_key;
  std::string label;  // shown in the summary
};

// What the dispatcher needs of a "sync-wallet-metadata" payload, with the payload itself for the
// configuration writer.
struct WalletMetadata {
  std::string wallet_id;
  std::string custody_mode;  // exactly "velk_brokered" asks for a device key
  common::json::Value payload;
};

struct DeviceJobHandlers {
  using Config = foundation::RuntimeDaemonConfig;
  using Path = std::filesystem::path;
  template <class T>
  using Result = foundation::Result<T>;
  using Status = foundation::Status;

  // "restart-daemon", "reboot-device", "runtime-cleanup": schedule the systemd-run unit from the
  // configuration's systemd_run_bin, systemctl_bin and paths; the error is the systemd-run text.
  std::function<Status(const Config&)> schedule_delayed_daemon_restart_handoff;
  std::function<Status(const Config&)> schedule_delayed_reboot_handoff;
  std::function<Status(const Config&)> schedule_delayed_runtime_cleanup_handoff;
  // "factory-reset-device": systemctl_bin, state_path, bootstrap_complete_marker, setup_root.
  std::function<Status(const Config&)> perform_cloud_factory_reset;

  // "configure-ssh-access": the dispatcher checks the payload is present, reads it (an error
  // becomes "configure-ssh-access job payload was invalid: {detail}"), then ensures the SSH
  // service (systemctl_bin) and installs the key.
  std::function<Result<SshAccessKey>(const common::json::Value& payload)> read_configure_ssh_access_payload;
  std::function<Status(const std::string& systemctl_bin)> ensure_ssh_service_is_active;
  std::function<Status(const std::string& public_key)> install_managed_ssh_key;
  // "revoke-ssh-access".
  std::function<Status()> remove_managed_ssh_key;

  // "sync-wallet-metadata": the reader's error is reported as it stands (a JSON error). Then the
  // configuration is written (returns its path); a key is generated only for "velk_brokered"
  // when no wallet secret file exists.
  std::function<Result<WalletMetadata>(const common::json::Value& payload)> read_wallet_metadata_payload;
  std::function<Result<Path>(const Path& setup_root, const Path& secrets_dir, const WalletMetadata&)>
      process_sync_wallet_metadata_job;
  std::function<Path(const Path& secrets_dir, const std::string& wallet_id)> wallet_secret_path;
  std::function<Result<bool>(const Path& wallet_secret_file)> wallet_secret_exists;
  // Returns the public address.
  std::function<Result<std::string>(const Path& key_file, const Path& wallet_secret_file)>
      generate_and_store_wallet_keypair;

  // "execute-kanban-task": its completion is reported as it stands.
  std::function<Result<reports::CloudJobCompletion>(const Path& setup_root, const reports::CloudRemoteJob& job,
                                                    const std::string& device_name, const Path& cli_executable_path)>
      execute_kanban_task;

  // "apply-updates": systemctl/systemd-run, update status path, manifest source, trust key and
  // timeout, the component paths and setup root all come from the configuration.
  std::function<Result<reports::CloudJobCompletion>(const Config& config, const health::RuntimeHealthSnapshot& snapshot,
                                                    const std::string& device_name)>
      apply_available_updates;
};

// The handlers the daemon runs.
DeviceJobHandlers device_job_handlers();

}  // namespace velk::daemon::jobs
