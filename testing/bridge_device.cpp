#include "testing/bridge_device.h"

#include "testing/bridge_state_file.h"
#include "testing/temp_dir.h"

namespace velk::testing {

std::string bridge_bootstrap_state(const std::string& hostname, bool setup_complete) {
  return R"({"version": 1,
    "device": {"hostname": ")" + hostname + R"(", "hardware_model": "test-board", "serial_number": "B-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": )" +
         (setup_complete ? "true" : "false") + R"(, "created_at_unix": 1, "updated_at_unix": 2})";
}

daemon::foundation::RuntimeDaemonConfig bridge_device_config(const FakeCloud& cloud, const std::filesystem::path& state_dir,
                                                             const std::string& hostname) {
  write_file(state_dir / "bootstrap-state.json", bridge_bootstrap_state(hostname, true));
  daemon::foundation::RuntimeDaemonConfig config;
  config.state_path = state_dir / "bootstrap-state.json";
  daemon::foundation::CloudSyncConfig settings;
  settings.api_base_url = cloud.base_url();
  settings.prototype_access_key = cloud.prototype_access_key();
  settings.bridge_state_path = state_dir / "runtime/cloud-bridge-state.json";
  settings.outbox_path = state_dir / "runtime/cloud-outbox.json";
  settings.request_timeout = std::chrono::seconds(60);
  config.cloud = settings;
  return config;
}

void prepare_registered_daemon(DaemonProcess& daemon, FakeCloud& cloud, const std::filesystem::path& state_dir,
                               const std::string& hostname, const std::string& tick_seconds) {
  write_file(state_dir / "bootstrap-state.json", bridge_bootstrap_state(hostname, true));
  write_file(state_dir / "runtime/cloud-bridge-state.json",
             bridge_state_file({.device_id = "device-1", .device_credential = cloud.issue_credential()}));
  cloud.set_default("POST /api/v1/devices/{}/telemetry",
                    FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                 R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
  daemon.state_in(state_dir)
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (state_dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds",
             tick_seconds});
}

void script_remote_job(FakeCloud& cloud, const std::string& id, const std::string& action_kind,
                       const std::string& payload_json) {
  cloud.script("POST /api/v1/devices/{}/jobs/claim-next",
               FakeCloudResponse::json(200, R"({"id":")" + id + R"(","deviceId":"device-1","actionKind":")" +
                                                action_kind + R"(","state":"queued","progressPercent":0,)"
                                                R"("createdAtIso":"a","updatedAtIso":"b","summary":"","payload":)" +
                                                payload_json + "}"));
}

}  // namespace velk::testing
