#include "daemon/telemetry/telemetry_builder.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/file_reader.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/foundation/version.h"
#include "daemon/health/text_fields.h"

namespace velk::daemon::telemetry {

using health::current_local_address;
using health::current_network_addresses;
using health::parse_signed_decimal;
using health::parse_unsigned_decimal;
using health::ResourceSnapshot;
using health::RuntimeHealthSnapshot;
using health::RuntimeOverall;
using health::split_whitespace;

namespace {

constexpr std::string_view kFirmwareVersion = foundation::kDaemonVersion;
constexpr std::string_view kDataRootName = ".velk_data";

// Nearest whole number, halves away from zero; not-a-number gives 0.
double rounded(double value) { return std::isnan(value) ? 0.0 : std::round(value); }

}  // namespace

unsigned available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::int32_t temperature_celsius_from_text(std::string_view text) {
  const auto value = parse_signed_decimal(foundation::trim_whitespace(text));
  if (!value) return 0;
  const double degrees = *value > 1000 ? rounded(static_cast<double>(*value) / 1000.0) : static_cast<double>(*value);
  return static_cast<std::int32_t>(std::clamp(degrees, 0.0, 150.0));
}

std::optional<std::string> uptime_text_from_proc(std::string_view text) {
  const auto words = split_whitespace(text);
  if (words.empty()) return std::nullopt;
  const auto seconds = parse_unsigned_decimal(words.front().substr(0, words.front().find('.')));
  if (!seconds) return std::nullopt;
  const std::uint64_t minutes = std::max<std::uint64_t>(*seconds / 60, 1);
  const std::uint64_t hours = minutes / 60;
  const std::uint64_t days = minutes / 1440;
  if (*seconds >= 86400) return std::to_string(days) + "d " + std::to_string(hours % 24) + "h";
  if (*seconds >= 3600) return std::to_string(hours) + "h " + std::to_string(minutes % 60) + "m";
  return std::to_string(minutes) + "m";
}

std::int32_t read_temperature_celsius() {
  const auto text = common::read_utf8_file(foundation::system_path("/sys/class/thermal/thermal_zone0/temp"));
  return text ? temperature_celsius_from_text(*text) : 0;
}

std::optional<std::string> read_uptime_text() {
  const auto text = common::read_utf8_file(foundation::system_path("/proc/uptime"));
  if (!text) return std::nullopt;
  return uptime_text_from_proc(*text);
}

std::int32_t cpu_percent(std::optional<double> load_average_1m, unsigned cpu_count) {
  if (!load_average_1m) return 0;
  const double percent = rounded(*load_average_1m / static_cast<double>(std::max(cpu_count, 1u)) * 100.0);
  return static_cast<std::int32_t>(std::clamp(percent, 0.0, 100.0));
}

std::int32_t used_percent(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available) {
  if (!total || !available || *total == 0) return 0;
  const std::uint64_t used = *available > *total ? 0 : *total - *available;
  const double percent = rounded(static_cast<double>(used) / static_cast<double>(*total) * 100.0);
  return static_cast<std::int32_t>(std::min(percent, 100.0));
}

std::string_view telemetry_health_label(RuntimeOverall overall) {
  switch (overall) {
    case RuntimeOverall::Healthy: return "healthy";
    case RuntimeOverall::Degraded: return "warning";
    case RuntimeOverall::Critical: return "critical";
  }
  return "critical";
}

DeviceTelemetryUpdateSummary build_telemetry_update_summary(const updates::UpdateStatus& status) {
  DeviceTelemetryUpdateSummary summary;
  summary.checked_at_unix = status.checked_at_unix;
  summary.status = status.status;
  summary.summary = status.summary;
  summary.available_update_count = static_cast<std::uint64_t>(
      std::ranges::count_if(status.components, [](const auto& row) { return row.available; }));
  summary.manifest_trust = status.manifest_trust;
  summary.signing_key_id = status.signing_key_id;
  summary.trust_summary = status.trust_summary;
  summary.components.reserve(status.components.size());
  for (const auto& row : status.components) {
    summary.components.push_back({.component = row.component,
                                  .current_version = row.current_version,
                                  .latest_version = row.latest_version,
                                  .available = row.available,
                                  .integrity = row.integrity});
  }
  summary.warnings = status.warnings;
  return summary;
}

DeviceTelemetryIngestRequest build_telemetry_request(
    const std::string& device_name, const common::BootstrapState& bootstrap,
    const std::optional<provisioner::InstallPlan>& install_plan, const RuntimeHealthSnapshot& snapshot,
    const std::optional<updates::UpdateStatus>& update_status,
    const std::optional<DeviceProviderSyncTelemetry>& provider_sync,
    const std::optional<std::vector<DeviceProviderCatalogTelemetry>>& provider_catalogs,
    const TelemetryReadings& readings) {
  DeviceTelemetryIngestRequest report;

  if (auto addresses = current_network_addresses(readings.network); !addresses.empty()) {
    report.network_addresses = std::move(addresses);
  }
  if (auto pins = readings.gpio_pins(); !pins.empty()) report.gpio_pins = std::move(pins);

  const ResourceSnapshot& resources = snapshot.resources;
  report.cpu_percent = cpu_percent(resources.load_average_1m, readings.cpu_count());
  report.memory_percent = used_percent(resources.memory_total_kib, resources.memory_available_kib);
  report.disk_percent = used_percent(resources.disk_total_bytes, resources.disk_available_bytes);
  report.temperature_celsius = read_temperature_celsius();
  report.health = std::string(telemetry_health_label(snapshot.overall));
  report.firmware_version = std::string(kFirmwareVersion);
  report.device_name = device_name;
  report.ondrel_version = snapshot.runtime_artifacts.ondrel_version.value_or("unknown");
  report.uptime = read_uptime_text();

  if (install_plan) {
    report.gateway_count = static_cast<std::int32_t>(
        std::ranges::count_if(install_plan->gateways, [](const auto& gateway) { return gateway.enabled; }));
  } else {
    report.gateway_count = snapshot.runtime_artifacts.gateway_validation_present ? 1 : 0;
  }
  report.active_alerts = snapshot.overall == RuntimeOverall::Healthy ? 0 : 1;
  report.local_address = current_local_address(bootstrap, snapshot, readings.network);
  report.velk_data_root = std::string(kDataRootName);

  if (update_status) report.latest_update = build_telemetry_update_summary(*update_status);
  report.provider_sync_state = provider_sync;
  report.provider_catalogs = provider_catalogs;
  return report;
}

}  // namespace velk::daemon::telemetry
