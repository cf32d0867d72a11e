#pragma once
// Fixture helpers shared by the health tests: a device tree in a temp folder (bootstrap state,
// setup root, "/proc" and "/sys" files below it as the system root) and a configuration that
// points into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_settings.h"
#include "daemon/foundation/system_root.h"
#include "daemon/health/system_readings.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::health::test_support {

inline std::string bootstrap_json(bool setup_complete, std::string_view provisioning = "connected",
                                  std::uint64_t updated_at_unix = 100) {
  return std::string(R"({
  "version": 1,
  "device": {"hostname": "velk-test", "hardware_model": "test-board", "supported": true},
  "provisioning": ")") +
         std::string(provisioning) + R"(",
  "wifi": {"hidden": false},
  "setup_complete": )" +
         (setup_complete ? "true" : "false") + R"(,
  "created_at_unix": 1,
  "updated_at_unix": )" +
         std::to_string(updated_at_unix) + "\n}";
}

inline constexpr std::string_view kMeminfoPlenty =
    "MemTotal:        4000000 kB\nMemFree:          100000 kB\nMemAvailable:    3000000 kB\n";
inline constexpr std::string_view kRouteEth0 =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// A device whose files all look healthy: bootstrap complete, a full set of passing artifacts,
// plenty of memory, an up default route. Tests change single files to break one thing.
struct DeviceTree {
  testing::TempDir dir{"velk-health"};
  foundation::ScopedSystemRoot system_root{dir / "root"};

  DeviceTree() {
    dir.write("data/bootstrap-state.json", bootstrap_json(true));
    dir.write("data/setup/phase3/install-plan.json", "{}");
    write_artifact("install-receipt.json", R"({"success": true, "executed_at_unix": 50})");
    write_artifact("install-verification.json",
                   R"({"success": true, "executed_at_unix": 60, "stdout_excerpt": "\n  Ondrel Agent v1.2.3 \nmore"})");
    write_artifact("provider-validation.json", R"({"success": true, "provider_kind": "open-ai", "validated_at_unix": 70})");
    write_artifact("gateway-validation.json", R"({"success": true, "validated_at_unix": 80})");
    dir.write("root/proc/meminfo", kMeminfoPlenty);
    dir.write("root/proc/loadavg", "0.42 0.30 0.20 1/100 999\n");
    dir.write("root/proc/net/route", kRouteEth0);
    dir.write("root/sys/class/net/eth0/operstate", "up\n");
  }

  std::filesystem::path setup_root() const { return dir / "data/setup"; }
  // The provisioner keeps its install records in the runtime's config folder.
  std::filesystem::path artifact_dir() const { return dir / "data/setup/runtime/ondrel/config"; }
  void write_artifact(std::string_view name, std::string_view content) const {
    dir.write(std::filesystem::path("data/setup/runtime/ondrel/config") / name, content);
  }
  std::filesystem::path state_path() const { return dir / "data/bootstrap-state.json"; }

  SystemReadings system(std::uint64_t disk_available = std::uint64_t{20} << 30) const {
    SystemReadings readings;
    readings.disk_stats = [disk_available](const std::filesystem::path&) {
      return std::optional<DiskStats>(DiskStats{std::uint64_t{64} << 30, disk_available});
    };
    return readings;
  }

  foundation::RuntimeDaemonConfig config(const testing::FakeBin& bin) const {
    foundation::RuntimeDaemonConfig config;
    config.state_path = state_path();
    config.setup_root = setup_root();
    config.history_path = dir / "data/runtime/health-history.json";
    config.disk_mount = dir / "data";
    config.systemctl_bin = bin.program_path("systemctl").string();
    config.services = foundation::default_service_monitors();
    return config;
  }
};

// Every default unit active and enabled.
inline void all_units_active(testing::FakeBin& bin) {
  auto systemctl = bin.systemctl();
  for (const auto& monitor : foundation::default_service_monitors()) systemctl.set_unit(monitor.unit, "active");
}

}  // namespace velk::daemon::health::test_support
