#pragma once
// For the job tests: a claim answer, the bootstrap state of a device named "D", and job handlers
// that all fail.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daemon/foundation/daemon_error.h"
#include "daemon/jobs/device_job_handlers.h"

namespace velk::daemon::jobs::test {

// The fake cloud's routes of the job loop.
inline constexpr std::string_view kClaimRoute = "POST /api/v1/devices/{}/jobs/claim-next";
inline constexpr std::string_view kStatusRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";

// The claim answer of one queued job; `payload` is JSON text, empty for none.
inline std::string job_json(std::string_view id, std::string_view kind, std::string_view payload = "") {
  return fmt::format(R"({{"id":"{}","deviceId":"device-1","actionKind":"{}","state":"queued","progressPercent":0,)"
                     R"("createdAtIso":"2026-01-01T00:00:00Z","updatedAtIso":"2026-01-01T00:00:00Z","summary":""{}}})",
                     id, kind, payload.empty() ? std::string() : fmt::format(R"(,"payload":{})", payload));
}

inline std::string bootstrap_json(bool setup_complete = true, std::string_view wifi_ssid = "") {
  const std::string ssid = wifi_ssid.empty() ? std::string() : fmt::format(R"(, "ssid": "{}")", wifi_ssid);
  return fmt::format(R"({{"version": 1, "device": {{"hostname": "D", "hardware_model": "board", "serial_number": "S-1",
    "supported": true}}, "provisioning": "connected", "wifi": {{"hidden": false{}}}, "setup_complete": {},
    "created_at_unix": 1, "updated_at_unix": 2}})",
                     ssid, setup_complete);
}

// Every handler fails with "<action-kind> has no handler in this test": a pass test that reaches
// one it did not bind sees it in the report instead of running the device's own.
inline DeviceJobHandlers failing_handlers() {
  using Config = DeviceJobHandlers::Config;
  using Path = DeviceJobHandlers::Path;
  const auto failure = [](std::string_view kind) {
    return foundation::fail_message(fmt::format("{} has no handler in this test", kind));
  };
  const auto status_of = [failure](std::string_view kind) {
    return [failure, kind](const Config&) -> foundation::Status { return failure(kind); };
  };
  DeviceJobHandlers h;
  h.schedule_delayed_daemon_restart_handoff = status_of("restart-daemon");
  h.schedule_delayed_reboot_handoff = status_of("reboot-device");
  h.schedule_delayed_runtime_cleanup_handoff = status_of("runtime-cleanup");
  h.perform_cloud_factory_reset = status_of("factory-reset-device");
  h.read_configure_ssh_access_payload = [failure](const common::json::Value&) -> foundation::Result<SshAccessKey> {
    return failure("configure-ssh-access");
  };
  h.ensure_ssh_service_is_active = [failure](const std::string&) -> foundation::Status {
    return failure("configure-ssh-access");
  };
  h.install_managed_ssh_key = h.ensure_ssh_service_is_active;
  h.remove_managed_ssh_key = [failure]() -> foundation::Status { return failure("revoke-ssh-access"); };
  h.read_wallet_metadata_payload = [failure](const common::json::Value&) -> foundation::Result<WalletMetadata> {
    return failure("sync-wallet-metadata");
  };
  h.process_sync_wallet_metadata_job = [failure](const Path&, const Path&,
                                                 const WalletMetadata&) -> foundation::Result<Path> {
    return failure("sync-wallet-metadata");
  };
  h.wallet_secret_path = [](const Path& secrets_dir, const std::string&) { return secrets_dir / "wallet-.json"; };
  h.wallet_secret_exists = [](const Path&) { return true; };
  h.generate_and_store_wallet_keypair = [failure](const Path&, const Path&) -> foundation::Result<std::string> {
    return failure("sync-wallet-metadata");
  };
  h.execute_kanban_task = [failure](const Path&, const reports::CloudRemoteJob&, const std::string&,
                                    const Path&) -> foundation::Result<reports::CloudJobCompletion> {
    return failure("execute-kanban-task");
  };
  h.apply_available_updates = [failure](const Config&, const health::RuntimeHealthSnapshot&,
                                        const std::string&) -> foundation::Result<reports::CloudJobCompletion> {
    return failure("apply-updates");
  };
  return h;
}

}  // namespace velk::daemon::jobs::test
