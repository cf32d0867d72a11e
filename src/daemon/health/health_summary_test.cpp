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
      {"healthy", true, {service("a", true, true), service("b", false, true)}, {}, {}, {}, RuntimeOverall::Healthy, {}},
      {"no bootstrap, services fine", false, {service("a", true, true)}, {}, {}, {}, RuntimeOverall::Critical,
       {kBootstrapHint}},
      {"optional unit down", true, {service("a", true, true), service("ble", false, false)}, {}, {}, {},
       RuntimeOverall::Degraded, {recover_hint("ble")}},
      {"one resource warning", true, {service("a", true, true)}, {"memory available is below 10%"}, {}, {},
       RuntimeOverall::Degraded, {"memory available is below 10%"}},
      {"artifact warning only", true, {}, {}, {}, {"x"}, RuntimeOverall::Degraded, {"x"}},
      {"required down with warnings", true, {service("gw", true, false)}, {"r"}, {"n"}, {"a"}, RuntimeOverall::Critical,
       {recover_hint("gw"), "r", "n", "a"}},
      {"hints in monitor order, duplicates kept", true,
       {service("first", true, false, true), service("second", true, false, false)}, {"same"}, {"same"}, {},
       RuntimeOverall::Critical, {recover_hint("first"), inspect_hint("second"), "same", "same"}},
      {"everything at once", false, {service("opt", false, false)}, {}, {"n"}, {}, RuntimeOverall::Critical,
       {kBootstrapHint, recover_hint("opt"), "n"}},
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
