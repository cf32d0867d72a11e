#include "daemon/health/auto_recovery.h"

#include <gtest/gtest.h>

#include "daemon/foundation/unit_holds.h"
#include "testing/fake_bin.h"

namespace velk::daemon::health {
namespace {

const std::string kGateway = "velk-ondrel-gateway.service";

ServiceHealth unhealthy(const std::string& unit, bool auto_recover = true) {
  return ServiceHealth{unit, unit, true, auto_recover, "failed", "enabled", false, "d"};
}

class AutoRecovery : public ::testing::Test {
 protected:
  void SetUp() override { config.systemctl_bin = bin.program_path("systemctl").string(); }

  RuntimeHealthSnapshot snapshot(std::uint64_t at, std::vector<ServiceHealth> services,
                                 std::optional<bool> setup_complete = true) {
    RuntimeHealthSnapshot s;
    s.generated_at_unix = at;
    s.bootstrap.state_present = setup_complete.has_value();
    s.bootstrap.setup_complete = setup_complete;
    s.services = std::move(services);
    return s;
  }

  std::vector<std::string> restarts() const {
    std::vector<std::string> out;
    for (const auto& line : bin.call_lines("systemctl"))
      if (line.rfind("restart ", 0) == 0) out.push_back(line.substr(8));
    return out;
  }

  testing::FakeBin bin;
  foundation::RuntimeDaemonConfig config;
  RecoveryCooldowns cooldowns;
};

TEST_F(AutoRecovery, RestartsAndVerifiesAFailedUnitOnce) {
  bin.systemctl().set_unit("nginx.service", "failed");
  const auto outcome = attempt_auto_recovery(config, snapshot(1000, {unhealthy("nginx.service")}), cooldowns);
  EXPECT_EQ(outcome, (AutoRecoveryOutcome{{"nginx.service"}, {}, {}}));
  EXPECT_EQ(bin.call_lines("systemctl"), (std::vector<std::string>{"reset-failed nginx.service",
                                                                    "restart nginx.service",
                                                                    "is-active nginx.service"}));
  EXPECT_EQ(bin.systemctl().active_state("nginx.service"), "active");
  EXPECT_EQ(cooldowns.at("nginx.service"), 1000u);
}

TEST_F(AutoRecovery, CooldownWindow) {
  bin.systemctl().set_unit("nginx.service", "failed").fail_to_start("nginx.service");
  const auto first = attempt_auto_recovery(config, snapshot(1000, {unhealthy("nginx.service")}), cooldowns);
  ASSERT_EQ(first.failed_details.size(), 1u);
  EXPECT_EQ(first.failed_details[0].rfind("nginx.service auto-recovery failed: Job for nginx.service failed", 0), 0u)
      << first.failed_details[0];

  const auto inside = attempt_auto_recovery(config, snapshot(1299, {unhealthy("nginx.service")}), cooldowns);
  EXPECT_EQ(inside, (AutoRecoveryOutcome{{}, {"nginx.service is still within the auto-recovery cooldown window"}, {}}));
  const auto clock_back = attempt_auto_recovery(config, snapshot(10, {unhealthy("nginx.service")}), cooldowns);
  EXPECT_EQ(clock_back.skipped_details.size(), 1u);
  EXPECT_EQ(restarts().size(), 1u);

  bin.systemctl().fail_to_start("nginx.service", false);
  const auto again = attempt_auto_recovery(config, snapshot(1300, {unhealthy("nginx.service")}), cooldowns);
  EXPECT_EQ(again.restarted_units, std::vector<std::string>{"nginx.service"});
  EXPECT_EQ(cooldowns.at("nginx.service"), 1300u);
}

TEST_F(AutoRecovery, GatewayWaitsForSetupAndRecordsNoTime) {
  bin.systemctl().set_unit(kGateway, "failed");
  const std::string skipped = kGateway + " skipped auto-recovery because setup is not complete";
  for (std::optional<bool> setup : {std::optional<bool>(false), std::optional<bool>()}) {
    const auto outcome = attempt_auto_recovery(config, snapshot(1000, {unhealthy(kGateway)}, setup), cooldowns);
    EXPECT_EQ(outcome, (AutoRecoveryOutcome{{}, {skipped}, {}}));
  }
  EXPECT_TRUE(cooldowns.empty());
  EXPECT_TRUE(restarts().empty());
  const auto complete = attempt_auto_recovery(config, snapshot(1001, {unhealthy(kGateway)}, true), cooldowns);
  EXPECT_EQ(complete.restarted_units, std::vector<std::string>{kGateway});
}

// A unit a running job holds is left to it, said once per hold and with no cooldown started: the
// first recovery after the hold restarts it.
TEST_F(AutoRecovery, AUnitAJobHoldsIsLeftToTheJob) {
  bin.systemctl().set_unit("nginx.service", "failed");
  {
    const foundation::UnitHold hold({"nginx.service"}, "an update of setup-ui");
    const auto first = attempt_auto_recovery(config, snapshot(1000, {unhealthy("nginx.service")}), cooldowns);
    EXPECT_EQ(first, (AutoRecoveryOutcome{
                         {}, {"nginx.service is left to the running job that holds it (an update of setup-ui)"}, {}}));
    const auto again = attempt_auto_recovery(config, snapshot(1001, {unhealthy("nginx.service")}), cooldowns);
    EXPECT_EQ(again, AutoRecoveryOutcome{});
    EXPECT_TRUE(restarts().empty());
    EXPECT_TRUE(cooldowns.empty());
  }
  const auto after = attempt_auto_recovery(config, snapshot(1002, {unhealthy("nginx.service")}), cooldowns);
  EXPECT_EQ(after.restarted_units, std::vector<std::string>{"nginx.service"});
}

TEST_F(AutoRecovery, ThreeListsInSnapshotOrderAndIgnoredEntries) {
  bin.systemctl()
      .set_unit("a.service", "failed")
      .set_unit("b.service", "failed")
      .fail_to_start("b.service")
      .set_unit("c.service", "failed")
      .set_unit("d.service", "active");
  cooldowns["c.service"] = 990;
  ServiceHealth healthy = unhealthy("d.service");
  healthy.ok = true;
  const auto outcome = attempt_auto_recovery(
      config,
      snapshot(1000, {unhealthy("a.service"), unhealthy("manual.service", false), healthy, unhealthy("b.service"),
                      unhealthy(kGateway), unhealthy("c.service")},
               false),
      cooldowns);
  EXPECT_EQ(outcome.restarted_units, std::vector<std::string>{"a.service"});
  ASSERT_EQ(outcome.failed_details.size(), 1u);
  EXPECT_EQ(outcome.failed_details[0].rfind("b.service auto-recovery failed: ", 0), 0u);
  EXPECT_EQ(outcome.skipped_details,
            (std::vector<std::string>{kGateway + " skipped auto-recovery because setup is not complete",
                                      "c.service is still within the auto-recovery cooldown window"}));
  EXPECT_EQ(restarts(), (std::vector<std::string>{"a.service", "b.service"}));
}

}  // namespace
}  // namespace velk::daemon::health
