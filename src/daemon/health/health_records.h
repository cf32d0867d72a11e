#pragma once
// The health record of one tick and its sections. Every key is always written; optional values
// that hold nothing are written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bootstrap_state.h"
#include "common/json_record.h"

namespace velk::daemon::health {

enum class RuntimeOverall { Healthy, Degraded, Critical };

struct ServiceHealth {
  std::string unit;
  std::string label;
  bool required = false;
  bool auto_recover = false;
  std::string active_state;
  std::string enabled_state;
  bool ok = false;
  std::string detail;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const ServiceHealth&) const = default;
};

struct ResourceSnapshot {
  std::optional<double> load_average_1m;
  std::optional<std::uint64_t> memory_total_kib;
  std::optional<std::uint64_t> memory_available_kib;
  std::string disk_mount;
  std::optional<std::uint64_t> disk_total_bytes;
  std::optional<std::uint64_t> disk_available_bytes;
  std::vector<std::string> warnings;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const ResourceSnapshot&) const = default;
};

struct NetworkReachability {
  bool ok = false;
  std::string detail;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const NetworkReachability&) const = default;
};

struct NetworkSnapshot {
  std::optional<std::string> default_route_interface;
  std::optional<std::string> link_state;
  std::optional<std::string> probe_target;
  std::optional<NetworkReachability> reachability;
  std::vector<std::string> warnings;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const NetworkSnapshot&) const = default;
};

struct BootstrapRuntimeSnapshot {
  bool state_present = false;
  std::optional<common::ProvisioningStage> provisioning;
  std::optional<bool> setup_complete;
  std::optional<std::uint64_t> updated_at_unix;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const BootstrapRuntimeSnapshot&) const = default;
};

struct RuntimeArtifactsSnapshot {
  bool phase3_state_present = false;
  bool install_plan_present = false;
  bool install_receipt_present = false;
  bool install_verification_present = false;
  bool provider_validation_present = false;
  bool gateway_validation_present = false;
  std::optional<std::string> ondrel_version;
  std::optional<bool> install_success;
  std::optional<std::uint64_t> install_executed_at_unix;
  std::optional<bool> verification_success;
  std::optional<std::uint64_t> verification_executed_at_unix;
  std::optional<std::string> provider_kind;
  std::optional<bool> provider_validation_success;
  std::optional<std::uint64_t> provider_validated_at_unix;
  std::optional<bool> gateway_validation_success;
  std::optional<std::uint64_t> gateway_validated_at_unix;
  std::vector<std::string> warnings;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const RuntimeArtifactsSnapshot&) const = default;
};

struct RuntimeHealthSnapshot {
  std::uint16_t version = 2;
  std::uint64_t generated_at_unix = 0;
  RuntimeOverall overall = RuntimeOverall::Healthy;
  BootstrapRuntimeSnapshot bootstrap;
  std::vector<ServiceHealth> services;
  ResourceSnapshot resources;
  NetworkSnapshot network;
  RuntimeArtifactsSnapshot runtime_artifacts;
  std::vector<std::string> remediation_hints;
  common::json::Value kept;  // keys a later build wrote, written back as they were
  bool operator==(const RuntimeHealthSnapshot&) const = default;
};

// "healthy", "degraded", "critical".
std::string_view overall_text(RuntimeOverall overall);
// The debug form used in log lines: "Healthy", "Degraded", "Critical".
std::string_view overall_debug_text(RuntimeOverall overall);

// The record as a JSON tree: every object's keys in ascending byte order.
common::json::Value to_tree(const RuntimeHealthSnapshot& snapshot);

}  // namespace velk::daemon::health

template <>
struct velk::common::json::Enum<velk::daemon::health::RuntimeOverall> {
  using E = velk::daemon::health::RuntimeOverall;
  static constexpr std::array values{std::pair{E::Healthy, std::string_view{"healthy"}},
                                     std::pair{E::Degraded, std::string_view{"degraded"}},
                                     std::pair{E::Critical, std::string_view{"critical"}}};
};

template <>
struct velk::common::json::Record<velk::daemon::health::ServiceHealth> {
  using R = velk::daemon::health::ServiceHealth;
  static constexpr std::string_view name = "ServiceHealth";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("unit", &R::unit),
                      required("label", &R::label),
                      required("required", &R::required),
                      defaulted("auto_recover", &R::auto_recover),
                      required("active_state", &R::active_state),
                      required("enabled_state", &R::enabled_state),
                      required("ok", &R::ok),
                      required("detail", &R::detail)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::ResourceSnapshot> {
  using R = velk::daemon::health::ResourceSnapshot;
  static constexpr std::string_view name = "ResourceSnapshot";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{nullable("load_average_1m", &R::load_average_1m),
                      nullable("memory_total_kib", &R::memory_total_kib),
                      nullable("memory_available_kib", &R::memory_available_kib),
                      required("disk_mount", &R::disk_mount),
                      nullable("disk_total_bytes", &R::disk_total_bytes),
                      nullable("disk_available_bytes", &R::disk_available_bytes),
                      required("warnings", &R::warnings)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::NetworkReachability> {
  using R = velk::daemon::health::NetworkReachability;
  static constexpr std::string_view name = "NetworkReachability";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("ok", &R::ok), required("detail", &R::detail)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::NetworkSnapshot> {
  using R = velk::daemon::health::NetworkSnapshot;
  static constexpr std::string_view name = "NetworkSnapshot";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{nullable("default_route_interface", &R::default_route_interface),
                      nullable("link_state", &R::link_state),
                      nullable("probe_target", &R::probe_target),
                      nullable("reachability", &R::reachability),
                      defaulted("warnings", &R::warnings)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::BootstrapRuntimeSnapshot> {
  using R = velk::daemon::health::BootstrapRuntimeSnapshot;
  static constexpr std::string_view name = "BootstrapRuntimeSnapshot";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("state_present", &R::state_present),
                      nullable("provisioning", &R::provisioning),
                      nullable("setup_complete", &R::setup_complete),
                      nullable("updated_at_unix", &R::updated_at_unix)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::RuntimeArtifactsSnapshot> {
  using R = velk::daemon::health::RuntimeArtifactsSnapshot;
  static constexpr std::string_view name = "RuntimeArtifactsSnapshot";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("phase3_state_present", &R::phase3_state_present),
                      required("install_plan_present", &R::install_plan_present),
                      required("install_receipt_present", &R::install_receipt_present),
                      required("install_verification_present", &R::install_verification_present),
                      required("provider_validation_present", &R::provider_validation_present),
                      required("gateway_validation_present", &R::gateway_validation_present),
                      nullable("ondrel_version", &R::ondrel_version),
                      nullable("install_success", &R::install_success),
                      nullable("install_executed_at_unix", &R::install_executed_at_unix),
                      nullable("verification_success", &R::verification_success),
                      nullable("verification_executed_at_unix", &R::verification_executed_at_unix),
                      nullable("provider_kind", &R::provider_kind),
                      nullable("provider_validation_success", &R::provider_validation_success),
                      nullable("provider_validated_at_unix", &R::provider_validated_at_unix),
                      nullable("gateway_validation_success", &R::gateway_validation_success),
                      nullable("gateway_validated_at_unix", &R::gateway_validated_at_unix),
                      defaulted("warnings", &R::warnings)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::health::RuntimeHealthSnapshot> {
  using R = velk::daemon::health::RuntimeHealthSnapshot;
  static constexpr std::string_view name = "RuntimeHealthSnapshot";
  static constexpr auto kept_keys = &R::kept;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("version", &R::version),
                      required("generated_at_unix", &R::generated_at_unix),
                      required("overall", &R::overall),
                      required("bootstrap", &R::bootstrap),
                      required("services", &R::services),
                      required("resources", &R::resources),
                      required("network", &R::network),
                      required("runtime_artifacts", &R::runtime_artifacts),
                      required("remediation_hints", &R::remediation_hints)};
  }
};
