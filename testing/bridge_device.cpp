#include "testing/bridge_device.h"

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

}  // namespace velk::testing
