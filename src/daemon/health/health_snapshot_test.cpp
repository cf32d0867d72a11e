#include "daemon/health/health_snapshot.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/health/health_test_support.h"

namespace velk::daemon::health {
namespace {

using test_support::DeviceTree;

class CollectHealthSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { test_support::all_units_active(bin); }

  RuntimeHealthSnapshot collect(std::uint64_t disk_available = std::uint64_t{20} << 30) {
    auto snapshot = collect_health_snapshot(tree.config(bin), tree.system(disk_available));
    EXPECT_TRUE(snapshot) << snapshot.error().to_string();
    return snapshot ? *snapshot : RuntimeHealthSnapshot{};
  }

  DeviceTree tree;
  testing::FakeBin bin;
  foundation::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  foundation::ScopedClock use_clock{clock};
};

TEST_F(CollectHealthSnapshot, HealthyDevice) {
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(s.generated_at_unix, 1700000000u);
  EXPECT_EQ(s.overall, RuntimeOverall::Healthy);
  EXPECT_TRUE(s.remediation_hints.empty());
  ASSERT_EQ(s.services.size(), 5u);
  EXPECT_EQ(s.services[2].detail, "Ondrel gateway is active.");
  for (const auto& service : s.services) EXPECT_TRUE(service.ok) << service.unit;
  EXPECT_EQ(s.bootstrap, (BootstrapRuntimeSnapshot{true, common::ProvisioningStage::Connected, true, 100}));
  EXPECT_EQ(s.resources.memory_total_kib, 4000000u);
  EXPECT_EQ(s.resources.memory_available_kib, 3000000u);
  EXPECT_EQ(s.resources.load_average_1m, 0.42);
  EXPECT_EQ(s.resources.disk_mount, (tree.dir / "data").string());
  EXPECT_EQ(s.network.default_route_interface, "eth0");
  EXPECT_EQ(s.network.link_state, "up");
  EXPECT_FALSE(s.network.reachability);
  EXPECT_EQ(s.runtime_artifacts.ondrel_version, "Ondrel Agent v1.2.3");
  EXPECT_EQ(bin.call_lines("systemctl").size(), 15u);
}

TEST_F(CollectHealthSnapshot, DegradedByTheOptionalUnit) {
  bin.systemctl().set_active_state("velk-ondrel-ble.service", "inactive");
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.overall, RuntimeOverall::Degraded);
  EXPECT_EQ(s.remediation_hints,
            std::vector<std::string>{"velk-ondrel-ble.service is unhealthy; the daemon loop can attempt bounded "
                                     "auto-recovery, then inspect it with journalctl if it stays unhealthy"});
}

TEST_F(CollectHealthSnapshot, DegradedByWarningsOfEachSection) {
  tree.dir.write("root/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 99 kB\n");
  tree.dir.write("root/sys/class/net/eth0/operstate", "down\n");
  tree.write_artifact("gateway-validation.json", R"({"success": false})");
  const RuntimeHealthSnapshot s = collect((std::uint64_t{1} << 30) - 1);
  EXPECT_EQ(s.overall, RuntimeOverall::Degraded);
  EXPECT_EQ(s.remediation_hints,
            (std::vector<std::string>{"memory available is below 10%",
                                      "disk space under the velk state path is below 1 GiB",
                                      "default route interface reported 'down' instead of an active link state.",
                                      "Configured gateway validation reported failure."}));
}

TEST_F(CollectHealthSnapshot, CriticalWhenARequiredUnitFails) {
  bin.systemctl().set_active_state("nginx.service", "failed");
  std::filesystem::remove(tree.dir / "root/proc/net/route");
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.overall, RuntimeOverall::Critical);
  EXPECT_EQ(s.remediation_hints,
            (std::vector<std::string>{"nginx.service is unhealthy; the daemon loop can attempt bounded auto-recovery, "
                                      "then inspect it with journalctl if it stays unhealthy",
                                      "default route is unavailable."}));
  EXPECT_EQ(s.services[3].detail, "Nginx is required but reported 'failed'.");
}

TEST_F(CollectHealthSnapshot, CriticalWithoutBootstrapState) {
  std::filesystem::remove(tree.state_path());
  std::filesystem::remove(tree.dir / "root/proc/net/route");  // not judged without a bootstrap state
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.overall, RuntimeOverall::Critical);
  EXPECT_EQ(s.remediation_hints,
            std::vector<std::string>{"bootstrap state is missing; reset BLE onboarding or restore device state"});
  EXPECT_EQ(s.bootstrap, BootstrapRuntimeSnapshot{});
}

TEST_F(CollectHealthSnapshot, NotInstalledUnitKeepsTheDeviceHealthy) {
  bin.program("systemctl").on({"is-enabled", "avahi-daemon.service"}).stdout("not-found\n").exit(1);
  bin.systemctl().set_active_state("avahi-daemon.service", "inactive");
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.overall, RuntimeOverall::Healthy);
  EXPECT_TRUE(s.services[4].ok);
  EXPECT_FALSE(s.services[4].required);
}

TEST_F(CollectHealthSnapshot, StagedDraftMakesSetupIncomplete) {
  tree.dir.write("data/setup/staged-config.json", R"({"updated_at_unix": 500})");
  tree.dir.write("data/setup/install-progress.json", R"({"state": "running"})");
  const RuntimeHealthSnapshot s = collect();
  EXPECT_EQ(s.bootstrap.setup_complete, false);
  EXPECT_EQ(s.overall, RuntimeOverall::Degraded);
  ASSERT_EQ(s.remediation_hints.size(), 1u);
  EXPECT_EQ(s.remediation_hints[0].rfind("The current staged draft is still applying", 0), 0u);
}

TEST_F(CollectHealthSnapshot, InvalidBootstrapStateFailsTheCollection) {
  tree.dir.write("data/bootstrap-state.json", "{\"version\": 1");
  auto snapshot = collect_health_snapshot(tree.config(bin), tree.system());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().to_string().rfind("device state error: JSON error: ", 0), 0u)
      << snapshot.error().to_string();
  EXPECT_TRUE(bin.call_lines("systemctl").empty()) << "nothing else is collected";
}

}  // namespace
}  // namespace velk::daemon::health
