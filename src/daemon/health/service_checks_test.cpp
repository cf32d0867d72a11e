#include "daemon/health/service_checks.h"

#include <gtest/gtest.h>

#include "testing/fake_bin.h"

namespace velk::daemon::health {
namespace {

using Answer = SystemctlAnswer;
const foundation::ServiceMonitor kGateway{"velk-ondrel-gateway.service", "Ondrel gateway", true, true};
const foundation::ServiceMonitor kLocalApi{"velk-ondrel-local-api.service", "Local setup API", true, true};
const foundation::ServiceMonitor kBle{"velk-ondrel-ble.service", "BLE onboarding", false, true};

Answer ok(std::string text) { return Answer(std::move(text)); }
Answer failed(std::string text) { return foundation::fail_message(std::move(text)); }

TEST(DeriveServiceHealth, Verdicts) {
  struct Case {
    std::string name;
    foundation::ServiceMonitor monitor;
    Answer active, enabled, condition;
    bool required, auto_recover, ok;
    std::string detail;
  };
  const Answer yes = ok("ConditionResult=yes");
  const std::vector<Case> cases = {
      {"active", kGateway, ok("active"), ok("enabled"), yes, true, true, true, "Ondrel gateway is active."},
      {"required inactive", kLocalApi, ok("inactive"), ok("enabled"), yes, true, true, false,
       "Local setup API is required but reported 'inactive'."},
      {"optional inactive", kBle, ok("inactive"), ok("enabled"), yes, false, true, false,
       "BLE onboarding reported 'inactive'."},
      {"Masked ignores case", kGateway, ok("inactive"), ok("Masked"), yes, false, false, true,
       "Ondrel gateway is intentionally disabled (on-demand)."},
      {"masked-runtime is not switched off", kGateway, ok("inactive"), ok("masked-runtime"), yes, true, true, false,
       "Ondrel gateway is required but reported 'inactive'."},
      {"active but disabled", kGateway, ok("active"), ok("disabled"), yes, false, false, true,
       "Ondrel gateway is active."},
      {"condition skipped", kGateway, ok("inactive"), ok("enabled"), ok("  ConditionResult=no \n"), false, false, true,
       "Ondrel gateway is conditionally skipped by systemd (Condition*= evaluated false)."},
      {"a failed show never skips", kGateway, ok("inactive"), ok("enabled"), failed("ConditionResult=no"), true, true,
       false, "Ondrel gateway is required but reported 'inactive'."},
      {"not-found outranks the rest", kGateway, ok("inactive"), ok("not-found"), ok("ConditionResult=no"), false,
       false, true, "Ondrel gateway is not installed on this host."},
      {"not loaded in the active answer", kGateway, ok("Unit x not loaded."), ok("disabled"), yes, false, false, true,
       "Ondrel gateway is not installed on this host."},
      {"missing systemctl", kGateway, failed("unable to run /x/systemctl: No such file or directory (os error 2)"),
       failed("unable to run /x/systemctl: No such file or directory (os error 2)"),
       failed("unable to run /x/systemctl: No such file or directory (os error 2)"), false, false, true,
       "Ondrel gateway is not installed on this host."},
      {"empty answer is unknown", kGateway, ok(""), ok("enabled"), yes, true, true, false,
       "Ondrel gateway is required but reported 'unknown'."},
      {"active must match exactly", kGateway, ok("active (running)"), ok("enabled"), yes, true, true, false,
       "Ondrel gateway is required but reported 'active (running)'."},
  };
  for (const Case& c : cases) {
    const ServiceHealth s = derive_service_health(c.monitor, c.active, c.enabled, c.condition);
    EXPECT_EQ(s.unit, c.monitor.unit);
    EXPECT_EQ(s.label, c.monitor.label);
    EXPECT_EQ(s.required, c.required) << c.name;
    EXPECT_EQ(s.auto_recover, c.auto_recover) << c.name;
    EXPECT_EQ(s.ok, c.ok) << c.name;
    EXPECT_EQ(s.detail, c.detail) << c.name;
    EXPECT_EQ(s.active_state, command_result_text(c.active)) << c.name;
    EXPECT_EQ(s.enabled_state, command_result_text(c.enabled)) << c.name;
  }
}

TEST(CollectServiceHealth, QueriesEachUnitInOrderThroughTheConfiguredProgram) {
  testing::FakeBin bin;
  bin.systemctl().set_unit("velk-ondrel-gateway.service", "active").set_unit("nginx.service", "failed");
  const std::vector<foundation::ServiceMonitor> monitors{kGateway, {"nginx.service", "Nginx", true, true}};
  const auto services = collect_service_health(bin.program_path("systemctl").string(), monitors);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_TRUE(services[0].ok);
  EXPECT_EQ(services[0].enabled_state, "enabled");
  EXPECT_FALSE(services[1].ok);
  EXPECT_EQ(services[1].active_state, "failed");
  EXPECT_EQ(services[1].detail, "Nginx is required but reported 'failed'.");
  EXPECT_EQ(bin.call_lines("systemctl"),
            (std::vector<std::string>{"is-active velk-ondrel-gateway.service", "is-enabled velk-ondrel-gateway.service",
                                      "show velk-ondrel-gateway.service --property=ConditionResult",
                                      "is-active nginx.service", "is-enabled nginx.service",
                                      "show nginx.service --property=ConditionResult"}));
}

TEST(CollectServiceHealth, SilentExitAndMissingProgram) {
  testing::FakeBin bin;
  bin.program("systemctl").on({"is-active", "*"}).exit(3);
  bin.program("systemctl").on({"is-enabled", "*"}).stdout("enabled\n");
  const ServiceHealth silent = collect_single_service_health(bin.program_path("systemctl").string(), kBle);
  EXPECT_EQ(silent.active_state, "exit-3");
  EXPECT_EQ(silent.detail, "BLE onboarding reported 'exit-3'.");

  const ServiceHealth missing = collect_single_service_health((bin.root() / "no-such-systemctl").string(), kGateway);
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.required);
  EXPECT_FALSE(missing.auto_recover);
  EXPECT_NE(missing.active_state.find("No such file or directory"), std::string::npos) << missing.active_state;
  EXPECT_EQ(missing.detail, "Ondrel gateway is not installed on this host.");
}

}  // namespace
}  // namespace velk::daemon::health
