#include "daemon/foundation/delayed_handoffs.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"

namespace velk::daemon::foundation {
namespace {

using Args = std::vector<std::string>;

TEST(DelayedHandoffs, RunSystemdRunWithTheTabledArgumentLists) {
  testing::FakeBin bin;
  ManualClock clock;
  clock.set_unix_seconds(1700000000);
  ScopedClock installed(clock);
  testing::ScopedEnv env;
  env.unset(kGatewayServiceUnitPathVariable).unset(kCliBinPathVariable);
  const std::string run = bin.program_path("systemd-run").string();
  bin.systemd_run();

  ASSERT_TRUE(schedule_delayed_reboot_handoff(run, "/bin/systemctl"));
  ASSERT_TRUE(schedule_delayed_daemon_restart_handoff(run, "/bin/systemctl"));
  ASSERT_TRUE(schedule_delayed_runtime_cleanup_handoff(run, "/usr/bin/velk-daemon", "/bin/systemctl",
                                                       "/var/h.json", "/var/u.json", "/srv/setup"));
  const Args prefix_tail = {"--collect", "--service-type=oneshot", "--on-active", "3s"};
  auto expect = [&](std::string unit, Args command) {
    Args args = {"--unit", std::move(unit)};
    args.insert(args.end(), prefix_tail.begin(), prefix_tail.end());
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  const auto calls = bin.calls("systemd-run");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, expect("velk-ondrel-reboot-handoff-1700000000", {"/bin/systemctl", "reboot"}));
  EXPECT_EQ(calls[1].args, expect("velk-ondrel-daemon-restart-handoff-1700000000",
                                  {"/bin/systemctl", "restart", "velk-ondrel-daemon.service"}));
  EXPECT_EQ(calls[2].args,
            expect("velk-ondrel-runtime-cleanup-handoff-1700000000",
                   {"/usr/bin/velk-daemon", "--runtime-cleanup-handoff", "--systemctl-bin", "/bin/systemctl",
                    "--history-path", "/var/h.json", "--update-status-path", "/var/u.json", "--setup-root",
                    "/srv/setup"}));
}

TEST(DelayedHandoffs, CleanupCarriesTheConfiguredPathsAndAnEarlyClockGivesZero) {
  ManualClock clock(std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  ScopedClock installed(clock);
  testing::ScopedEnv env;
  env.set(kGatewayServiceUnitPathVariable, "").set(kCliBinPathVariable, "/opt/ondrel");
  const auto args = delayed_runtime_cleanup_handoff_args(std::string("/d/\xff" "x"), "sc", "h", "u", "r");
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[1], "velk-ondrel-runtime-cleanup-handoff-0");
  EXPECT_EQ(args[6], "--setenv=VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH=");
  EXPECT_EQ(args[7], "--setenv=VELK_ONDREL_CLI_BIN_PATH=/opt/ondrel");
  EXPECT_EQ(args[8], "/d/\xEF\xBF\xBDx");
  EXPECT_EQ(delayed_reboot_handoff_args("sc")[1], "velk-ondrel-reboot-handoff-0");
  EXPECT_EQ(delayed_reboot_handoff_args("sc").size(), 8u);  // no --setenv outside the cleanup
}

TEST(DelayedHandoffs, AFailedSystemdRunGivesItsErrorText) {
  testing::FakeBin bin;
  bin.systemd_run().on_prefix({"--unit"}).stderr("Failed to start transient service unit: Access denied\n").exit(1);
  auto result = schedule_delayed_reboot_handoff(bin.program_path("systemd-run").string(), "systemctl");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Failed to start transient service unit: Access denied");
}

}  // namespace
}  // namespace velk::daemon::foundation
