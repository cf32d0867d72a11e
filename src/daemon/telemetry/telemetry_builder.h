#pragma once
// The telemetry report of one sync: the tick's health snapshot, the device's setup, update and
// provider state, and a few live readings (GPIO lines, thermal zone 0, uptime, CPU count,
// addresses). No reading can make the build fail; each falls back to a fixed value or leaves its
// field out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bootstrap_state.h"
#include "daemon/health/health_records.h"
#include "daemon/health/network_addresses.h"
#include "daemon/telemetry/gpio_pins.h"
#include "daemon/telemetry/telemetry_records.h"
#include "daemon/updates/update_status.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::telemetry {

// The CPUs this process may run on; 1 when that cannot be determined.
unsigned available_cpu_count();

// Where the builder takes its live readings; tests replace them.
struct TelemetryReadings {
  health::NetworkStack network;
  std::function<unsigned()> cpu_count = available_cpu_count;
  std::function<std::vector<DeviceGpioPinState>()> gpio_pins = read_gpio_pin_states;
};

// Whole degrees from a "thermal_zone0/temp" text (millidegrees above 1000), clamped to 0..150;
// 0 when the text is not a number.
std::int32_t temperature_celsius_from_text(std::string_view text);
// "3d 4h", "5h 0m" or "12m" from a "/proc/uptime" text; none when it holds no whole seconds.
std::optional<std::string> uptime_text_from_proc(std::string_view text);

// "/sys/class/thermal/thermal_zone0/temp" and "/proc/uptime" below the system root.
std::int32_t read_temperature_celsius();
std::optional<std::string> read_uptime_text();

// Load average over the CPU count, in percent, rounded and clamped to 0..100.
std::int32_t cpu_percent(std::optional<double> load_average_1m, unsigned cpu_count);
// (total - available) / total in percent, rounded, at most 100; 0 when either is missing or the
// total is 0.
std::int32_t used_percent(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available);

// "healthy", "warning" (degraded) or "critical".
std::string_view telemetry_health_label(health::RuntimeOverall overall);

DeviceTelemetryUpdateSummary build_telemetry_update_summary(const updates::UpdateStatus& status);

DeviceTelemetryIngestRequest build_telemetry_request(
    const std::string& device_name, const common::BootstrapState& bootstrap,
    const std::optional<provisioner::InstallPlan>& install_plan, const health::RuntimeHealthSnapshot& snapshot,
    const std::optional<updates::UpdateStatus>& update_status,
    const std::optional<DeviceProviderSyncTelemetry>& provider_sync,
    const std::optional<std::vector<DeviceProviderCatalogTelemetry>>& provider_catalogs,
    const TelemetryReadings& readings = {});

}  // namespace velk::daemon::telemetry
