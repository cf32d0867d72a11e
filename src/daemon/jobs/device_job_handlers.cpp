#include "daemon/jobs/device_job_handlers.h"

#include "daemon/foundation/delayed_handoffs.h"
#include "daemon/jobs/apply_updates_job.h"
#include "daemon/jobs/factory_reset.h"
#include "daemon/jobs/device_job_payloads.h"
#include "daemon/jobs/kanban_task.h"
#include "daemon/jobs/ssh_access.h"
#include "daemon/jobs/x402_payments.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudRemoteJob;

template <class T>
foundation::Result<T> read_payload(const common::json::Value& payload) {
  auto read = common::json::from_value<T>(payload);
  if (!read) return std::unexpected(foundation::DaemonError::json(std::move(read.error().text)));
  return std::move(*read);
}

}  // namespace

DeviceJobHandlers device_job_handlers() {
  using Config = DeviceJobHandlers::Config;
  using Path = DeviceJobHandlers::Path;
  DeviceJobHandlers h;
  // The output of a scheduled unit is of no use; only a failure is reported.
  const auto scheduled = [](foundation::CommandText ran) -> foundation::Status {
    if (!ran) return std::unexpected(std::move(ran).error());
    return {};
  };
  h.schedule_delayed_daemon_restart_handoff = [scheduled](const Config& c) {
    return scheduled(foundation::schedule_delayed_daemon_restart_handoff(c.systemd_run_bin, c.systemctl_bin));
  };
  h.schedule_delayed_reboot_handoff = [scheduled](const Config& c) {
    return scheduled(foundation::schedule_delayed_reboot_handoff(c.systemd_run_bin, c.systemctl_bin));
  };
  h.schedule_delayed_runtime_cleanup_handoff = [scheduled](const Config& c) {
    return scheduled(foundation::schedule_delayed_runtime_cleanup_handoff(
        c.systemd_run_bin, c.daemon_binary_path, c.systemctl_bin, c.history_path, c.update_status_path, c.setup_root));
  };
  h.apply_available_updates = [restart = h.schedule_delayed_daemon_restart_handoff](
                                 const Config& c, const health::RuntimeHealthSnapshot& snapshot, const std::string& device) {
    return run_apply_updates_job(c, snapshot, device, [restart, &c] { return restart(c); });
  };
  h.perform_cloud_factory_reset = [](const Config& c) {
    return perform_cloud_factory_reset(c.systemctl_bin, c.state_path, c.bootstrap_complete_marker, c.setup_root);
  };

  h.read_configure_ssh_access_payload = [](const common::json::Value& payload) -> foundation::Result<SshAccessKey> {
    auto read = VELK_TRY(read_payload<ConfigureSshAccessPayload>(payload));
    return SshAccessKey{std::move(read.public_key), std::move(read.label)};
  };
  h.ensure_ssh_service_is_active = [](const std::string& systemctl) { return ensure_ssh_service_is_active(systemctl); };
  h.install_managed_ssh_key = [](const std::string& key) { return install_managed_ssh_key(key); };
  h.remove_managed_ssh_key = [] { return remove_managed_ssh_key(); };

  h.read_wallet_metadata_payload = [](const common::json::Value& payload) -> foundation::Result<WalletMetadata> {
    auto read = VELK_TRY(read_payload<WalletMetadataPayload>(payload));
    return WalletMetadata{std::move(read.wallet_id), std::move(read.custody_mode), payload};
  };
  h.process_sync_wallet_metadata_job = [](const Path& setup_root, const Path& secrets_dir,
                                          const WalletMetadata& wallet) -> foundation::Result<Path> {
    auto payload = VELK_TRY(read_payload<WalletMetadataPayload>(wallet.payload));
    return process_sync_wallet_metadata_job(setup_root, secrets_dir, payload);
  };
  h.wallet_secret_path = [](const Path& secrets_dir, const std::string& wallet_id) {
    return wallet_secret_path(secrets_dir, wallet_id);
  };
  h.wallet_secret_exists = [](const Path& file) { return wallet_secret_exists(file); };
  h.generate_and_store_wallet_keypair = [](const Path& key_file, const Path& secret_file) {
    return generate_and_store_wallet_keypair(key_file, secret_file);
  };
  h.execute_kanban_task = [](const Path& setup_root, const CloudRemoteJob& job, const std::string& device_name,
                             const Path& cli_path) { return execute_kanban_task(setup_root, job, device_name, cli_path); };
  return h;
}

}  // namespace velk::daemon::jobs
