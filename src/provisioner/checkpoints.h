#pragma once
// The installer's step checkpoints ("checkpoints.json"): read, never written, and the per-step
// statuses the support bundle shows.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace velk::provisioner {

struct CheckpointFile {
  std::uint16_t version = 0;
  std::uint64_t draft_fingerprint = 0;
  std::uint64_t generated_at_unix = 0;
  std::map<std::string, std::uint64_t> completed_steps;
  bool operator==(const CheckpointFile&) const = default;
};

enum class ProvisionerStepId {
  PrepareWorkspace,
  WriteInstallPlan,
  WriteSecretBundle,
  WriteConfigPreview,
  PrepareOndrelRuntime,
  InstallOndrelCore,
  VerifyOndrelInstall,
  ValidateConfiguredProvider,
  ValidateConfiguredGateways,
  MaterializeManagedRuntimeConfig,
  ActivateManagedGateway,
};

struct ProvisionerStepInfo {
  ProvisionerStepId step;
  std::string_view id;
  std::string_view label;
};

// Every step in the installer's fixed order.
extern const std::array<ProvisionerStepInfo, 11> kProvisionerSteps;

struct ProvisionerCheckpointStatus {
  std::string name;
  std::string label;
  bool completed = false;
  std::optional<std::uint64_t> completed_at_unix;
  bool operator==(const ProvisionerCheckpointStatus&) const = default;
};

// JSON forms with sorted keys ("completed", "completed_at_unix", "label", "name"); the time is
// null when the step is not completed.
common::json::Value checkpoint_status_to_json(const ProvisionerCheckpointStatus& status);
common::json::Value checkpoint_statuses_to_json(const std::vector<ProvisionerCheckpointStatus>& statuses);

// One status per step, in step order, from the completed steps of a file for the same draft.
std::vector<ProvisionerCheckpointStatus> checkpoint_statuses(const CheckpointFile& file);

}  // namespace velk::provisioner

template <>
struct velk::common::json::Record<velk::provisioner::CheckpointFile> {
  static constexpr std::string_view name = "CheckpointFile";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::provisioner::CheckpointFile;
    return std::tuple{required("version", &T::version), required("draft_fingerprint", &T::draft_fingerprint),
                      required("generated_at_unix", &T::generated_at_unix),
                      defaulted("completed_steps", &T::completed_steps)};
  }
};
