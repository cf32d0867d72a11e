#pragma once
// The telemetry report and the cloud's answer to it. The report goes out compact
// (json::to_compact) and is kept pretty inside the outbox (json::to_pretty / from_value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/health/network_addresses.h"
#include "daemon/telemetry/telemetry_sections.h"

namespace velk::daemon::telemetry {

struct DeviceTelemetryUpdateComponent {
  std::string component;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  bool available = false;
  std::optional<std::string> integrity;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const DeviceTelemetryUpdateComponent&) const = default;
};

struct DeviceTelemetryUpdateSummary {
  std::optional<std::uint64_t> checked_at_unix;
  std::string status;
  std::string summary;
  std::uint64_t available_update_count = 0;
  std::optional<std::string> manifest_trust;
  std::optional<std::string> signing_key_id;
  std::optional<std::string> trust_summary;
  std::vector<DeviceTelemetryUpdateComponent> components;
  std::vector<std::string> warnings;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const DeviceTelemetryUpdateSummary&) const = default;
};

struct DeviceTelemetryIngestRequest {
  std::int32_t cpu_percent = 0;
  std::int32_t memory_percent = 0;
  std::int32_t disk_percent = 0;
  std::int32_t temperature_celsius = 0;
  std::string health;  // "healthy", "warning" or "critical"
  std::optional<std::string> device_name;
  std::optional<std::string> firmware_version;
  std::optional<std::string> ondrel_version;
  std::optional<std::string> uptime;
  std::optional<std::int32_t> gateway_count;
  std::optional<std::int32_t> active_alerts;
  std::optional<std::string> local_address;
  std::optional<std::string> velk_data_root;
  std::optional<std::vector<health::DeviceNetworkAddress>> network_addresses;
  std::optional<std::vector<DeviceGpioPinState>> gpio_pins;
  std::optional<DeviceTelemetryUpdateSummary> latest_update;
  std::optional<DeviceProviderSyncTelemetry> provider_sync_state;
  std::optional<std::vector<DeviceProviderCatalogTelemetry>> provider_catalogs;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const DeviceTelemetryIngestRequest&) const = default;
};

struct DeviceTelemetryIngestResponse {
  std::string device_id;
  std::string accepted_at_iso;
  std::string latest_health;
  std::uint32_t queued_job_count = 0;
  std::uint32_t queued_turn_count = 0;
  bool operator==(const DeviceTelemetryIngestResponse&) const = default;
};

}  // namespace velk::daemon::telemetry

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceTelemetryUpdateComponent> {
  using R = velk::daemon::telemetry::DeviceTelemetryUpdateComponent;
  static constexpr std::string_view name = "DeviceTelemetryUpdateComponent";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("component", &R::component),
                      nullable("currentVersion", &R::current_version),
                      nullable("latestVersion", &R::latest_version),
                      required("available", &R::available),
                      nullable("integrity", &R::integrity)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceTelemetryUpdateSummary> {
  using R = velk::daemon::telemetry::DeviceTelemetryUpdateSummary;
  static constexpr std::string_view name = "DeviceTelemetryUpdateSummary";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{nullable("checkedAtUnix", &R::checked_at_unix),
                      required("status", &R::status),
                      required("summary", &R::summary),
                      required("availableUpdateCount", &R::available_update_count),
                      optional("manifestTrust", &R::manifest_trust),
                      optional("signingKeyId", &R::signing_key_id),
                      optional("trustSummary", &R::trust_summary),
                      required("components", &R::components),
                      required("warnings", &R::warnings)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceTelemetryIngestRequest> {
  using R = velk::daemon::telemetry::DeviceTelemetryIngestRequest;
  static constexpr std::string_view name = "DeviceTelemetryIngestRequest";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("cpuPercent", &R::cpu_percent),
                      required("memoryPercent", &R::memory_percent),
                      required("diskPercent", &R::disk_percent),
                      required("temperatureCelsius", &R::temperature_celsius),
                      required("health", &R::health),
                      optional("deviceName", &R::device_name),
                      optional("firmwareVersion", &R::firmware_version),
                      optional("ondrelVersion", &R::ondrel_version),
                      optional("uptime", &R::uptime),
                      nullable("gatewayCount", &R::gateway_count),
                      nullable("activeAlerts", &R::active_alerts),
                      nullable("localAddress", &R::local_address),
                      optional("velkDataRoot", &R::velk_data_root),
                      optional("networkAddresses", &R::network_addresses),
                      optional("gpioPins", &R::gpio_pins),
                      optional("latestUpdate", &R::latest_update),
                      optional("providerSyncState", &R::provider_sync_state),
                      optional("providerCatalogs", &R::provider_catalogs)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceTelemetryIngestResponse> {
  using R = velk::daemon::telemetry::DeviceTelemetryIngestResponse;
  static constexpr std::string_view name = "DeviceTelemetryIngestResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("deviceId", &R::device_id),
                      required("acceptedAtIso", &R::accepted_at_iso),
                      required("latestHealth", &R::latest_health),
                      required("queuedJobCount", &R::queued_job_count),
                      required("queuedTurnCount", &R::queued_turn_count)};
  }
};
