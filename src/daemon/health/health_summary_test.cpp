#include "daemon/health/health_summary.h"

#include <gtest/gtest.h>

namespace velk::daemon::health {
namespace {

ServiceHealth service(std::string unit, bool required, bool ok, bool auto_recover = true) {
  return ServiceHealth{unit, unit + " label", required, auto_recover, ok ? "active" : "inactive", "enabled", ok, "d"};
}

const std::string kBootstrapHint = "bootstrap state is missing; reset BLE onboarding or restore device state";
std::string recover_hint(const std::string& unit) {
  return unit + " is unhealthy; the daemon loop can attempt bounded auto-recovery, then inspect it with journalctl if it "
                "stays unhealthy";
}
std::string inspect_hint(const std::string& unit) {
  return "inspect " + unit + " with journalctl and restart only through allowlisted recovery actions";
}

TEST(SummarizeHealth, OverallStateAndHints) {
  struct Case {
    std::string name;
    bool state_present;
    std::vector<ServiceHealth> services;
    std::vector<std::string> resource_warnings, network_warnings, artifact_warnings;
    RuntimeOverall overall;
    std::vector<std::string> hints;
  };
  const std::vector<Case> cases = {
      {.name = "healthy", .state_present = true, .services = {service("a", true, true), service("b", false, true)},
       .overall = RuntimeOverall::Healthy},
      {.name = "no bootstrap, services fine", .state_present = false, .services = {service("a", true, true)},
       .overall = RuntimeOverall::Critical, .hints = {kBootstrapHint}},
      {.name = "optional unit down", .state_present = true,
       .services = {service("a", true, true), service("ble", false, false)}, .overall = RuntimeOverall::Degraded,
       .hints = {recover_hint("ble")}},
      {.name = "one resource warning", .state_present = true, .services = {service("a", true, true)},
       .resource_warnings = {"memory available is below 10%"}, .overall = RuntimeOverall::Degraded,
       .hints = {"memory available is below 10%"}},
      {.name = "artifact warning only", .state_present = true, .artifact_warnings = {"x"},
       .overall = RuntimeOverall::Degraded, .hints = {"x"}},
      {.name = "required down with warnings", .state_present = true, .services = {service("gw", true, false)},
       .resource_warnings = {"r"}, .network_warnings = {"n"}, .artifact_warnings = {"a"},
       .overall = RuntimeOverall::Critical, .hints = {recover_hint("gw"), "r", "n", "a"}},
      {.name = "hints in monitor order, duplicates kept", .state_present = true,
       .services = {service("first", true, false, true), service("second", true, false, false)},
       .resource_warnings = {"same"}, .network_warnings = {"same"}, .overall = RuntimeOverall::Critical,
       .hints = {recover_hint("first"), inspect_hint("second"), "same", "same"}},
      {.name = "everything at once", .state_present = false, .services = {service("opt", false, false)},
       .network_warnings = {"n"}, .overall = RuntimeOverall::Critical,
       .hints = {kBootstrapHint, recover_hint("opt"), "n"}},
  };
  for (const Case& c : cases) {
    BootstrapRuntimeSnapshot bootstrap;
    bootstrap.state_present = c.state_present;
    ResourceSnapshot resources;
    resources.warnings = c.resource_warnings;
    NetworkSnapshot network;
    network.warnings = c.network_warnings;
    RuntimeArtifactsSnapshot artifacts;
    artifacts.warnings = c.artifact_warnings;
    auto [overall, hints] = summarize_health(bootstrap, c.services, resources, network, artifacts);
    EXPECT_EQ(overall, c.overall) << c.name;
    EXPECT_EQ(hints, c.hints) << c.name;
  }
}

}  // namespace
}  // namespace velk::daemon::health
