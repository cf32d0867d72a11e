#include "daemon/health/service_checks.h"

#include <gtest/gtest.h>

#include "testing/fake_bin.h"

namespace velk::daemon::health {
namespace {

using Answer = SystemctlAnswer;
const foundation::ServiceMonitor kGatewayMonitor{"velk-ondrel-gateway.service", "Ondrel gateway", true, true};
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
      {.name = "active", .monitor = kGatewayMonitor, .active = ok("active"), .enabled = ok("enabled"), .condition = yes,
       .required = true, .auto_recover = true, .ok = true, .detail = "Ondrel gateway is active."},
      {.name = "required inactive", .monitor = kLocalApi, .active = ok("inactive"), .enabled = ok("enabled"),
       .condition = yes, .required = true, .auto_recover = true, .ok = false,
       .detail = "Local setup API is required but reported 'inactive'."},
      {.name = "optional inactive", .monitor = kBle, .active = ok("inactive"), .enabled = ok("enabled"),
       .condition = yes, .required = false, .auto_recover = true, .ok = false,
       .detail = "BLE onboarding reported 'inactive'."},
      {.name = "Masked ignores case", .monitor = kGatewayMonitor, .active = ok("inactive"), .enabled = ok("Masked"),
       .condition = yes, .required = false, .auto_recover = false, .ok = true,
       .detail = "Ondrel gateway is intentionally disabled (on-demand)."},
      {.name = "masked-runtime is not switched off", .monitor = kGatewayMonitor, .active = ok("inactive"),
       .enabled = ok("masked-runtime"), .condition = yes, .required = true, .auto_recover = true, .ok = false,
       .detail = "Ondrel gateway is required but reported 'inactive'."},
      {.name = "active but disabled", .monitor = kGatewayMonitor, .active = ok("active"), .enabled = ok("disabled"),
       .condition = yes, .required = false, .auto_recover = false, .ok = true, .detail = "Ondrel gateway is active."},
      {.name = "condition skipped", .monitor = kGatewayMonitor, .active = ok("inactive"), .enabled = ok("enabled"),
       .condition = ok("  ConditionResult=no \n"), .required = false, .auto_recover = false, .ok = true,
       .detail = "Ondrel gateway is conditionally skipped by systemd (Condition*= evaluated false)."},
      {.name = "a failed show never skips", .monitor = kGatewayMonitor, .active = ok("inactive"), .enabled = ok("enabled"),
       .condition = failed("ConditionResult=no"), .required = true, .auto_recover = true, .ok = false,
       .detail = "Ondrel gateway is required but reported 'inactive'."},
      {.name = "not-found outranks the rest", .monitor = kGatewayMonitor, .active = ok("inactive"), .enabled = ok("not-found"),
       .condition = ok("ConditionResult=no"), .required = false, .auto_recover = false, .ok = true,
       .detail = "Ondrel gateway is not installed on this host."},
      {.name = "not loaded in the active answer", .monitor = kGatewayMonitor, .active = ok("Unit x not loaded."),
       .enabled = ok("disabled"), .condition = yes, .required = false, .auto_recover = false, .ok = true,
       .detail = "Ondrel gateway is not installed on this host."},
      {.name = "missing systemctl", .monitor = kGatewayMonitor,
       .active = failed("unable to run /x/systemctl: No such file or directory (os error 2)"),
       .enabled = failed("unable to run /x/systemctl: No such file or directory (os error 2)"),
       .condition = failed("unable to run /x/systemctl: No such file or directory (os error 2)"), .required = false,
       .auto_recover = false, .ok = true, .detail = "Ondrel gateway is not installed on this host."},
      {.name = "empty answer is unknown", .monitor = kGatewayMonitor, .active = ok(""), .enabled = ok("enabled"),
       .condition = yes, .required = true, .auto_recover = true, .ok = false,
       .detail = "Ondrel gateway is required but reported 'unknown'."},
      {.name = "active must match exactly", .monitor = kGatewayMonitor, .active = ok("active (running)"),
       .enabled = ok("enabled"), .condition = yes, .required = true, .auto_recover = true, .ok = false,
       .detail = "Ondrel gateway is required but reported 'active (running)'."},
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
  const std::vector<foundation::ServiceMonitor> monitors{kGatewayMonitor, {"nginx.service", "Nginx", true, true}};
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

  const ServiceHealth missing = collect_single_service_health((bin.root() / "no-such-systemctl").string(), kGatewayMonitor);
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.required);
  EXPECT_FALSE(missing.auto_recover);
  EXPECT_NE(missing.active_state.find("No such file or directory"), std::string::npos) << missing.active_state;
  EXPECT_EQ(missing.detail, "Ondrel gateway is not installed on this host.");
}

}  // namespace
}  // namespace velk::daemon::health
