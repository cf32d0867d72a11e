#include "provisioner/checkpoints.h"

#include "common/file_reader.h"
#include "daemon/foundation/unix_time.h"
#include "provisioner/provisioner.h"
#include "provisioner/text_file_reading.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
using foundation::DaemonError;
using foundation::fail;

const std::array<ProvisionerStepInfo, 11> kProvisionerSteps{{
    {ProvisionerStepId::PrepareWorkspace, "prepare-workspace", "Prepare workspace"},
    {ProvisionerStepId::WriteInstallPlan, "write-install-plan", "Write install plan"},
    {ProvisionerStepId::WriteSecretBundle, "write-secret-bundle", "Write secret bundle"},
    {ProvisionerStepId::WriteConfigPreview, "write-config-preview", "Write config preview"},
    {ProvisionerStepId::PrepareOndrelRuntime, "prepare-ondrel-runtime", "Prepare Ondrel runtime"},
    {ProvisionerStepId::InstallOndrelCore, "install-ondrel-core", "Install Ondrel core"},
    {ProvisionerStepId::VerifyOndrelInstall, "verify-ondrel-install", "Verify Ondrel install"},
    {ProvisionerStepId::ValidateConfiguredProvider, "validate-configured-provider", "Validate configured provider"},
    {ProvisionerStepId::ValidateConfiguredGateways, "validate-configured-gateways", "Validate configured gateways"},
    {ProvisionerStepId::MaterializeManagedRuntimeConfig, "materialize-managed-runtime-config",
     "Materialize managed runtime config"},
    {ProvisionerStepId::ActivateManagedGateway, "activate-managed-gateway", "Activate managed gateway"},
}};

common::json::Value checkpoint_status_to_json(const ProvisionerCheckpointStatus& status) {
  common::json::Value value = common::json::Value::object();
  value["name"] = status.name;
  value["label"] = status.label;
  value["completed"] = status.completed;
  value["completed_at_unix"] =
      status.completed_at_unix ? common::json::Value(*status.completed_at_unix) : common::json::Value(nullptr);
  return value;
}

common::json::Value checkpoint_statuses_to_json(const std::vector<ProvisionerCheckpointStatus>& statuses) {
  common::json::Value list = common::json::Value::array();
  for (const auto& status : statuses) list.push_back(checkpoint_status_to_json(status));
  return list;
}

std::vector<ProvisionerCheckpointStatus> checkpoint_statuses(const CheckpointFile& file) {
  std::vector<ProvisionerCheckpointStatus> statuses;
  for (const auto& step : kProvisionerSteps) {
    ProvisionerCheckpointStatus status{std::string(step.id), std::string(step.label), false, std::nullopt};
    if (auto found = file.completed_steps.find(status.name); found != file.completed_steps.end()) {
      status.completed = true;
      status.completed_at_unix = found->second;
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

foundation::Result<CheckpointFile> Provisioner::load_or_reset_checkpoints(const std::filesystem::path& path,
                                                                          std::uint64_t draft_fingerprint) const {
  if (const auto text = VELK_TRY(read_utf8_text_file_if_present(path))) {
    auto file = common::json::parse_record<CheckpointFile>(*text);
    if (!file) return fail(DaemonError::json(std::move(file.error().text)));
    if (file->draft_fingerprint == draft_fingerprint) return std::move(*file);
  }
  // A file for another draft counts as no progress; it stays on disk for the installer.
  return CheckpointFile{1, draft_fingerprint, foundation::now_unix_seconds(), {}};
}

foundation::Result<std::vector<ProvisionerCheckpointStatus>> Provisioner::checkpoint_statuses_for_draft_fingerprint(
    std::uint64_t draft_fingerprint) const {
  return checkpoint_statuses(VELK_TRY(load_or_reset_checkpoints(paths.checkpoints_path, draft_fingerprint)));
}

}  // namespace velk::provisioner
