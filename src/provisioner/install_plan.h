#pragma once
// The installer's plan ("install-plan.json" in the provisioner's state folder): read, never written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

struct GatewayPlan {
  std::string id;
  bool enabled = false;
  std::string kind;
  std::map<std::string, std::string> settings;
  bool operator==(const GatewayPlan&) const = default;
};

struct LlmProviderPlan {
  std::string kind;
  std::map<std::string, std::string> settings;
  bool operator==(const LlmProviderPlan&) const = default;
};

struct PlannedStep {
  std::string id;
  std::string label;
  std::string detail;
  bool operator==(const PlannedStep&) const = default;
};

struct InstallPlan {
  std::uint16_t version = 0;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  std::optional<std::string> device_name;
  std::optional<std::string> timezone;
  std::vector<GatewayPlan> gateways;
  std::optional<LlmProviderPlan> llm_provider;
  std::vector<PlannedStep> planned_steps;
  bool operator==(const InstallPlan&) const = default;
};

// The plan under "{setup_root}/phase3": none when its metadata cannot be read (missing file,
// dangling link), `Io` when it cannot be read as UTF-8, `Json` when it does not parse. A file that
// is there and cannot be read is a state-file read fault (foundation/state_writes.h): said once, read
// again after the back-off, what this process last read standing for it, never none.
daemon::foundation::Result<std::optional<InstallPlan>> load_install_plan(const std::filesystem::path& setup_root);

// Where load_install_plan reads the plan.
std::filesystem::path install_plan_path(const std::filesystem::path& setup_root);

}  // namespace velk::provisioner

template <>
struct velk::common::json::Record<velk::provisioner::GatewayPlan> {
  static constexpr std::string_view name = "GatewayPlan";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::GatewayPlan;
    return std::tuple{required("id", &T::id), required("enabled", &T::enabled), required("kind", &T::kind),
                      defaulted("settings", &T::settings)};
  }
};

template <>
struct velk::common::json::Record<velk::provisioner::LlmProviderPlan> {
  static constexpr std::string_view name = "LlmProviderPlan";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::LlmProviderPlan;
    return std::tuple{required("kind", &T::kind), defaulted("settings", &T::settings)};
  }
};

template <>
struct velk::common::json::Record<velk::provisioner::PlannedStep> {
  static constexpr std::string_view name = "PlannedStep";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::PlannedStep;
    return std::tuple{required("id", &T::id), required("label", &T::label), required("detail", &T::detail)};
  }
};

template <>
struct velk::common::json::Record<velk::provisioner::InstallPlan> {
  static constexpr std::string_view name = "InstallPlan";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::InstallPlan;
    return std::tuple{required("version", &T::version),
                      required("draft_fingerprint", &T::draft_fingerprint),
                      required("generated_at_unix", &T::generated_at_unix),
                      optional("device_name", &T::device_name),
                      optional("timezone", &T::timezone),
                      defaulted("gateways", &T::gateways),
                      optional("llm_provider", &T::llm_provider),
                      defaulted("planned_steps", &T::planned_steps)};
  }
};
