// The runtime-cleanup handoff end to end: the command that the "runtime-cleanup" job hands to
// systemd-run, run the way the transient unit runs it, against a scratch device tree.
#include <gtest/gtest.h>

#include "daemon/foundation/delayed_handoffs.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/private_tmp.h"
#include "testing/temp_dir.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RuntimeCleanupHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"setup/phase3/install-plan.json", "setup/runtime/ondrel/config/config.yaml",
                             "setup/staged-config.json", "setup/staged-secrets.json", "setup/install-progress.json",
                             "etc/velk-ondrel-gateway.service", "bin/ondrel", "runtime/health-history.json",
                             "runtime/update-status.json", "runtime/update-history.json",
                             "runtime/bootstrap-state.json", "runtime/cloud-bridge-state.json",
                             "runtime/cloud-outbox.json"}) {
      dir_.write(file, "x");
    }
    for (const char* unit : {"velk-ondrel-gateway.service", "velk-ondrel-daemon.service"}) {
      bin_.systemctl().set_unit(unit, "active");
    }
    env_.set(foundation::kGatewayServiceUnitPathVariable, (dir_ / "etc/velk-ondrel-gateway.service").string())
        .set(foundation::kCliBinPathVariable, (dir_ / "bin/ondrel").string());
    bin_.systemd_run();
    auto scheduled = foundation::schedule_delayed_runtime_cleanup_handoff(
        bin_.program_path("systemd-run").string(), testing::DaemonProcess::daemon_binary(),
        bin_.program_path("systemctl").string(), dir_ / "runtime/health-history.json",
        dir_ / "runtime/update-status.json", dir_ / "setup");
    ASSERT_TRUE(scheduled) << scheduled.error().to_string();
    const auto calls = bin_.calls("systemd-run");
    ASSERT_EQ(calls.size(), 1u);
    unit_args_ = calls[0].args;
  }

  // The unit's command (after "3s"), with only its "--setenv" variables as environment.
  testing::ProcessResult run_unit() {
    auto at = std::find(unit_args_.begin(), unit_args_.end(), "3s");
    EXPECT_NE(at, unit_args_.end());
    std::map<std::string, std::string> env;
    for (++at; at != unit_args_.end() && at->starts_with("--setenv="); ++at) {
      const auto assignment = at->substr(9);
      const auto eq = assignment.find('=');
      env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
    EXPECT_NE(at, unit_args_.end());
    testing::DaemonProcess unit{fs::path(*at)};
    unit.args({at + 1, unit_args_.end()});
    for (const auto& [name, value] : env) unit.env(name, value);
    return unit.run(60s);
  }

  testing::TempDir dir_{"velk-cleanup"};
  testing::FakeBin bin_;
  testing::ScopedEnv env_;
  std::vector<std::string> unit_args_;
};

TEST_F(RuntimeCleanupHandoffTest, RemovesTheRuntimeKeepsTheSetupAndStartsTheDaemonAgain) {
  auto first = run_unit();
  ASSERT_EQ(first.exit_code, 0) << first.describe() << first.err;
  EXPECT_EQ(bin_.call_lines("systemctl"),
            (std::vector<std::string>{"stop velk-ondrel-gateway.service", "reset-failed velk-ondrel-gateway.service",
                                      "disable velk-ondrel-gateway.service", "daemon-reload",
                                      "stop velk-ondrel-daemon.service", "reset-failed velk-ondrel-daemon.service",
                                      "start velk-ondrel-daemon.service"}));
  for (const char* gone : {"setup/phase3", "setup/runtime/ondrel", "etc/velk-ondrel-gateway.service", "bin/ondrel",
                           "runtime/health-history.json", "runtime/update-status.json",
                           "runtime/update-history.json"}) {
    EXPECT_FALSE(dir_.exists(gone)) << gone;
  }
  for (const char* kept : {"setup/staged-config.json", "setup/staged-secrets.json", "setup/install-progress.json",
                           "runtime/bootstrap-state.json", "runtime/cloud-bridge-state.json",
                           "runtime/cloud-outbox.json"}) {
    EXPECT_TRUE(dir_.exists(kept)) << kept;
  }
  EXPECT_EQ(bin_.systemctl().active_state("velk-ondrel-daemon.service"), "active");

  auto again = run_unit();
  EXPECT_EQ(again.exit_code, 0) << again.describe() << again.err;
}

TEST_F(RuntimeCleanupHandoffTest, AFailedDaemonStartEndsTheProcessWithItsText) {
  bin_.systemctl().fail_to_start("velk-ondrel-daemon.service");
  auto result = run_unit();
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_TRUE(result.err.starts_with("Error: failed to complete delayed runtime-cleanup handoff\n\nCaused by:\n"))
      << result.err;
  EXPECT_NE(result.err.find("Job for velk-ondrel-daemon.service failed"), std::string::npos) << result.err;
}

// The trees the daemon's runtime clean-up removes lie on a tmpfs of this program's own, in a mount namespace of its own
// (testing/private_tmp.h): a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) {
  EXPECT_EQ(velk::testing::private_tmp_failure(velk::testing::temp_root()), "");
}

}  // namespace
}  // namespace velk::daemon::core
