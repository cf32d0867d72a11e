// The built velk-daemon in its single-pass mode, with every path in a scratch folder and the
// fake systemctl: the health record reaches the history file and the log.
#include <gtest/gtest.h>

#include "common/json_record_impl.h"
#include "daemon/health/health_history.h"
#include "daemon/health/health_test_support.h"
#include "testing/daemon_process.h"

namespace velk::daemon::health {
namespace {

using namespace std::chrono_literals;

TEST(DaemonOnce, RecordsOneHealthSnapshotWithTheFakeSystemctl) {
  test_support::DeviceTree tree;
  // Onboarding still connecting: the real machine's routes are not judged.
  tree.dir.write("data/bootstrap-state.json", test_support::bootstrap_json(false, "connecting"));
  testing::FakeBin bin;
  test_support::all_units_active(bin);
  bin.systemctl().set_active_state("velk-ondrel-ble.service", "inactive");
  const auto history_path = tree.dir / "data/runtime/health-history.json";

  testing::DaemonProcess daemon;
  daemon.env("VELK_ONDREL_DATA_ROOT", (tree.dir / "data").string())
      .env("VELK_ONDREL_HEALTH_HISTORY_PATH", history_path.string())
      .env("VELK_ONDREL_UPDATE_STATUS_PATH", (tree.dir / "data/runtime/update-status.json").string())
      .env("VELK_ONDREL_SETUP_ROOT", tree.setup_root().string())
      .env("VELK_ONDREL_SYSTEMCTL_BIN", bin.program_path("systemctl").string())
      .env("VELK_ONDREL_SYSTEMD_RUN_BIN", bin.program_path("systemd-run").string())
      .args({"--once"});
  const auto result = daemon.run(60s);
  ASSERT_EQ(result.exit_code, 0) << result.describe() << "\n" << result.out << result.err;

  auto history = load_health_history(history_path);
  ASSERT_TRUE(history) << history.error().to_string();
  ASSERT_EQ(history->snapshots.size(), 1u);
  const RuntimeHealthSnapshot& recorded = history->snapshots[0];
  EXPECT_EQ(recorded.bootstrap.setup_complete, false);
  ASSERT_EQ(recorded.services.size(), 5u);
  EXPECT_FALSE(recorded.services[0].ok);
  EXPECT_NE(recorded.overall, RuntimeOverall::Healthy);
  EXPECT_EQ(recorded.resources.disk_mount, (tree.dir / "data").string());

  const std::string logged =
      "recorded one runtime health snapshot overall=" + std::string(overall_debug_text(recorded.overall));
  EXPECT_NE(result.out.find(logged), std::string::npos) << result.out;
  // The single pass records; it neither restarts nor collects twice.
  const auto calls = bin.call_lines("systemctl");
  EXPECT_EQ(calls.size(), 15u);
  for (const auto& call : calls) EXPECT_EQ(call.find("restart"), std::string::npos) << call;
}

}  // namespace
}  // namespace velk::daemon::health
