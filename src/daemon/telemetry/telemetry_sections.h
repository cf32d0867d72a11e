#pragma once
// Nested sections of the telemetry report: GPIO lines and the secret-free provider summaries.
// Optional keys are left out when empty. Network addresses are health's (registration sends them too).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::telemetry {

struct DeviceGpioPinState {
  std::string chip;
  std::int32_t line = 0;
  std::string name;
  std::string direction;
  bool active_low = false;
  std::optional<std::string> consumer;
  bool operator==(const DeviceGpioPinState&) const = default;
};

struct DeviceProviderSyncEntryTelemetry {
  std::string kind;
  std::map<std::string, std::string> settings;
  std::vector<std::string> secret_fields;  // names only, never values
  std::string default_model;
  bool operator==(const DeviceProviderSyncEntryTelemetry&) const = default;
};

struct DeviceProviderSyncTelemetry {
  std::vector<DeviceProviderSyncEntryTelemetry> providers;
  std::optional<std::string> selected_provider;
  std::optional<std::string> selected_model;
  std::optional<std::string> last_applied_at_iso;
  bool operator==(const DeviceProviderSyncTelemetry&) const = default;
};

struct DeviceProviderCatalogTelemetry {
  std::string kind;
  std::string endpoint_label;
  std::string api_key_state;
  std::optional<std::string> models_refreshed_at_iso;
  std::vector<std::string> models;
  bool operator==(const DeviceProviderCatalogTelemetry&) const = default;
};

}  // namespace velk::daemon::telemetry

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceGpioPinState> {
  using R = velk::daemon::telemetry::DeviceGpioPinState;
  static constexpr std::string_view name = "DeviceGpioPinState";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("chip", &R::chip),
                      required("line", &R::line),
                      required("name", &R::name),
                      required("direction", &R::direction),
                      required("activeLow", &R::active_low),
                      optional("consumer", &R::consumer)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceProviderSyncEntryTelemetry> {
  using R = velk::daemon::telemetry::DeviceProviderSyncEntryTelemetry;
  static constexpr std::string_view name = "DeviceProviderSyncEntryTelemetry";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("kind", &R::kind), required("settings", &R::settings),
                      required("secretFields", &R::secret_fields),
                      required("defaultModel", &R::default_model)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceProviderSyncTelemetry> {
  using R = velk::daemon::telemetry::DeviceProviderSyncTelemetry;
  static constexpr std::string_view name = "DeviceProviderSyncTelemetry";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("providers", &R::providers),
                      optional("selectedProvider", &R::selected_provider),
                      optional("selectedModel", &R::selected_model),
                      optional("lastAppliedAtIso", &R::last_applied_at_iso)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::telemetry::DeviceProviderCatalogTelemetry> {
  using R = velk::daemon::telemetry::DeviceProviderCatalogTelemetry;
  static constexpr std::string_view name = "DeviceProviderCatalogTelemetry";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("kind", &R::kind),
                      required("endpointLabel", &R::endpoint_label),
                      required("apiKeyState", &R::api_key_state),
                      optional("modelsRefreshedAtIso", &R::models_refreshed_at_iso),
                      required("models", &R::models)};
  }
};
