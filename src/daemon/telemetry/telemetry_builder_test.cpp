#include "daemon/telemetry/telemetry_builder.h"

#include <sched.h>

#include <cmath>

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/cpu_list.h"
#include "testing/temp_dir.h"

namespace velk::daemon::telemetry {
namespace {

using health::InterfaceAddressEntry;
using health::RuntimeHealthSnapshot;
using health::RuntimeOverall;
using testing::TempDir;

InterfaceAddressEntry ipv4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  InterfaceAddressEntry entry;
  entry.name = std::move(name);
  entry.family = InterfaceAddressEntry::Family::Ipv4;
  entry.bytes = {a, b, c, d};
  return entry;
}

// No interfaces, no UDP route, no GPIO lines, one CPU (and, below a scratch system root, no files).
TelemetryReadings quiet_readings() {
  TelemetryReadings readings;
  readings.network.interface_addresses = [] {
    return foundation::Result<std::vector<InterfaceAddressEntry>>(std::vector<InterfaceAddressEntry>{});
  };
  readings.network.udp_source_address = [] { return std::optional<std::array<std::uint8_t, 4>>{}; };
  readings.cpu_count = [] { return 1u; };
  readings.gpio_pins = [] { return std::vector<DeviceGpioPinState>{}; };
  return readings;
}

common::BootstrapState fixture_bootstrap() {
  common::BootstrapState bootstrap;
  bootstrap.version = 1;
  bootstrap.device.hostname = "velk-kitchen";
  bootstrap.device.hardware_model = "test-board";
  bootstrap.setup_complete = true;
  return bootstrap;
}

updates::UpdateStatus fixture_update_status() {
  updates::UpdateStatus status;
  status.checked_at_unix = 1765584000;
  status.manifest_source = "https://updates.example.test/manifest.json";
  status.status = "update-available";
  status.summary = "1 component update is available.";
  status.manifest_trust = "verified";
  status.components = {
      {.component = "velk-daemon", .current_version = "0.1.0", .latest_version = "0.2.0", .available = true,
       .artifact_url = "https://updates.example.test/velk-daemon", .integrity = "sha256", .notes = "Faster."},
      {.component = "ondrel", .available = false, .integrity = "missing"},
  };
  status.note = "not sent";
  return status;
}

TEST(TelemetryBuilder, FixtureDeviceBodyIsByteExact) {
  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  dir.write("root/sys/class/thermal/thermal_zone0/temp", "45500\n");
  dir.write("root/proc/uptime", "90061.3 100.0\n");
  TelemetryReadings readings = quiet_readings();
  readings.cpu_count = [] { return 4u; };
  readings.network.interface_addresses = [] {
    return foundation::Result<std::vector<InterfaceAddressEntry>>(
        std::vector{ipv4("wlan0", 10, 0, 0, 5), ipv4("lo", 127, 0, 0, 1), ipv4("eth0", 192, 168, 1, 20)});
  };
  readings.gpio_pins = [] {
    return std::vector{DeviceGpioPinState{.chip = "gpiochip0", .line = 4, .name = "GPIO4", .direction = "input"},
                       DeviceGpioPinState{.chip = "gpiochip0", .line = 17, .name = "LED", .direction = "output",
                                          .active_low = true, .consumer = "led0"}};
  };

  RuntimeHealthSnapshot snapshot;
  snapshot.overall = RuntimeOverall::Degraded;
  snapshot.resources.load_average_1m = 0.5;
  snapshot.resources.memory_total_kib = 1000;
  snapshot.resources.memory_available_kib = 250;
  snapshot.resources.disk_total_bytes = 2000;
  snapshot.resources.disk_available_bytes = 1500;
  snapshot.network.default_route_interface = "eth0";
  snapshot.runtime_artifacts.ondrel_version = "1.2.3";
  snapshot.runtime_artifacts.gateway_validation_present = true;

  provisioner::InstallPlan plan;
  plan.gateways = {{.id = "a", .enabled = true, .kind = "telegram"},
                   {.id = "b", .enabled = false, .kind = "slack"},
                   {.id = "c", .enabled = true, .kind = "web"}};

  const auto report = build_telemetry_request("Kitchen Box", fixture_bootstrap(), plan, snapshot,
                                              fixture_update_status(), std::nullopt, std::nullopt, readings);
  EXPECT_EQ(common::json::to_compact(report),
            R"({"cpuPercent":13,"memoryPercent":75,"diskPercent":25,"temperatureCelsius":46,"health":"warning",)"
            R"("deviceName":"Kitchen Box","firmwareVersion":"0.1.0","ondrelVersion":"1.2.3","uptime":"1d 1h",)"
            R"("gatewayCount":2,"activeAlerts":1,"localAddress":"192.168.1.20","velkDataRoot":".velk_data",)"
            R"("networkAddresses":[{"interfaceName":"eth0","kind":"ethernet","address":"192.168.1.20"},)"
            R"({"interfaceName":"wlan0","kind":"wifi","address":"10.0.0.5"}],)"
            R"("gpioPins":[{"chip":"gpiochip0","line":4,"name":"GPIO4","direction":"input","activeLow":false},)"
            R"({"chip":"gpiochip0","line":17,"name":"LED","direction":"output","activeLow":true,"consumer":"led0"}],)"
            R"("latestUpdate":{"checkedAtUnix":1765584000,"status":"update-available",)"
            R"("summary":"1 component update is available.","availableUpdateCount":1,"manifestTrust":"verified",)"
            R"("components":[{"component":"velk-daemon","currentVersion":"0.1.0","latestVersion":"0.2.0",)"
            R"("available":true,"integrity":"sha256"},{"component":"ondrel","currentVersion":null,)"
            R"("latestVersion":null,"available":false,"integrity":"missing"}],"warnings":[]}})");
}

TEST(TelemetryBuilder, NothingToReadGivesTheFallbacks) {
  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  RuntimeHealthSnapshot snapshot;  // healthy, no readings at all
  const auto report = build_telemetry_request("velk-kitchen", fixture_bootstrap(), std::nullopt, snapshot,
                                              std::nullopt, std::nullopt, std::nullopt, quiet_readings());
  EXPECT_EQ(common::json::to_compact(report),
            R"({"cpuPercent":0,"memoryPercent":0,"diskPercent":0,"temperatureCelsius":0,"health":"healthy",)"
            R"("deviceName":"velk-kitchen","firmwareVersion":"0.1.0","ondrelVersion":"unknown",)"
            R"("gatewayCount":0,"activeAlerts":0,"localAddress":null,"velkDataRoot":".velk_data"})");
}

TEST(TelemetryBuilder, ProviderSectionsAreCopiedAsGiven) {
  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  RuntimeHealthSnapshot snapshot;
  snapshot.overall = RuntimeOverall::Critical;
  snapshot.runtime_artifacts.gateway_validation_present = true;
  DeviceProviderSyncTelemetry sync{.providers = {{.kind = "open-ai",
                                                  .settings = {{"base_url", "https://api.example.test"}},
                                                  .secret_fields = {"api_key"},
                                                  .default_model = "m-1"}},
                                   .selected_provider = "open-ai"};
  const auto report =
      build_telemetry_request("n", fixture_bootstrap(), std::nullopt, snapshot, std::nullopt, sync,
                              std::vector<DeviceProviderCatalogTelemetry>{}, quiet_readings());
  EXPECT_EQ(report.health, "critical");
  EXPECT_EQ(report.active_alerts, 1);
  EXPECT_EQ(report.gateway_count, 1);
  EXPECT_EQ(report.provider_sync_state, sync);
  const std::string body = common::json::to_compact(report);
  EXPECT_TRUE(body.ends_with(
      R"("providerSyncState":{"providers":[{"kind":"open-ai","settings":{"base_url":"https://api.example.test"},)"
      R"("secretFields":["api_key"],"defaultModel":"m-1"}],"selectedProvider":"open-ai"},"providerCatalogs":[]})"))
      << body;
}

TEST(TelemetryBuilder, InstallPlanWithDisabledGatewaysCountsNone) {
  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  RuntimeHealthSnapshot snapshot;
  snapshot.runtime_artifacts.gateway_validation_present = true;
  provisioner::InstallPlan plan;
  plan.gateways = {{.id = "a", .enabled = false, .kind = "telegram"}};
  const auto report = build_telemetry_request("n", fixture_bootstrap(), plan, snapshot, std::nullopt,
                                              std::nullopt, std::nullopt, quiet_readings());
  EXPECT_EQ(report.gateway_count, 0);
}

TEST(TelemetryBuilder, UpdateSummaryWithoutRowsOrTrustDetails) {
  updates::UpdateStatus status;
  status.status = "unconfigured";
  status.summary = "s";
  const auto summary = build_telemetry_update_summary(status);
  EXPECT_EQ(common::json::to_compact(summary),
            R"({"checkedAtUnix":0,"status":"unconfigured","summary":"s","availableUpdateCount":0,)"
            R"("manifestTrust":"unknown","components":[],"warnings":[]})");
}

TEST(TelemetryBuilder, Percentages) {
  EXPECT_EQ(cpu_percent(0.5, 4), 13);
  EXPECT_EQ(cpu_percent(9.0, 4), 100);
  EXPECT_EQ(cpu_percent(std::nullopt, 4), 0);
  EXPECT_EQ(cpu_percent(std::nan(""), 4), 0);
  EXPECT_EQ(cpu_percent(-1.0, 4), 0);
  EXPECT_EQ(cpu_percent(0.5, 0), 50);  // a count of 0 is read as one CPU

  EXPECT_EQ(used_percent(1000, 250), 75);
  EXPECT_EQ(used_percent(1000, 1001), 0);
  EXPECT_EQ(used_percent(0, 0), 0);
  EXPECT_EQ(used_percent(std::nullopt, 5), 0);
  EXPECT_EQ(used_percent(5, std::nullopt), 0);
  EXPECT_EQ(used_percent(200, 175), 13);  // 12.5 rounds away from zero
  EXPECT_EQ(used_percent(UINT64_MAX, 0), 100);
}

TEST(TelemetryBuilder, TemperatureTexts) {
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"45500\n", 46}, {"1000", 150}, {"1001", 1}, {"-5000", 0}, {"+42", 42},  {"42.5", 0},
      {"warm", 0},     {"", 0},       {"500", 150}, {"149499", 149}, {"99999999999999999999", 0},
  };
  for (const auto& [text, degrees] : cases) EXPECT_EQ(temperature_celsius_from_text(text), degrees) << text;

  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  EXPECT_EQ(read_temperature_celsius(), 0);
  dir.write("root/sys/class/thermal/thermal_zone0/temp", "51234\n");
  EXPECT_EQ(read_temperature_celsius(), 51);
}

TEST(TelemetryBuilder, UptimeTexts) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"59.99 10.0\n", "1m"},  {"3599.5 1", "59m"},  {"3600.0 1", "1h 0m"}, {"86399", "23h 59m"},
      {"86400 5", "1d 0h"},    {"90061.3 5", "1d 1h"}, {"0.10 0", "1m"},     {"+120", "2m"},
      {"", std::nullopt},      {"up 5", std::nullopt}, {"-5", std::nullopt}, {".5", std::nullopt},
  };
  for (const auto& [text, uptime] : cases) EXPECT_EQ(uptime_text_from_proc(text), uptime) << text;

  TempDir dir;
  const foundation::ScopedSystemRoot root(dir / "root");
  EXPECT_EQ(read_uptime_text(), std::nullopt);
  dir.write("root/proc/uptime", "7200.5 3.0\n");
  EXPECT_EQ(read_uptime_text(), "2h 0m");
}

TEST(TelemetryBuilder, CpuCountIsTheCpusTheDaemonMayRunOn) {
  EXPECT_EQ(available_cpu_count(), velk::testing::allowed_cpu_count());
  // Pinned to one CPU (as under a CPU-limited unit), it counts one, however many the machine has.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = available_cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace velk::daemon::telemetry
