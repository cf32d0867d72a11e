#include "daemon/health/runtime_artifacts_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/redact.h"
#include "daemon/foundation/text.h"
#include "daemon/health/runtime_artifact.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::health {
namespace {

std::optional<bool> bool_field(const RuntimeArtifact& artifact, std::string_view key) {
  if (!artifact.value || !artifact.value->is_object()) return std::nullopt;
  const auto it = artifact.value->find(key);
  if (it == artifact.value->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> time_field(const RuntimeArtifact& artifact, std::string_view key) {
  if (!artifact.value || !artifact.value->is_object()) return std::nullopt;
  const auto it = artifact.value->find(key);
  if (it == artifact.value->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text_field(const RuntimeArtifact& artifact, std::string_view key) {
  if (!artifact.value || !artifact.value->is_object()) return std::nullopt;
  const auto it = artifact.value->find(key);
  if (it == artifact.value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first non-blank line of the verification's output, cut short and never a secret.
std::optional<std::string> version_line(const std::optional<std::string>& stdout_excerpt) {
  if (!stdout_excerpt) return std::nullopt;
  auto line = foundation::first_non_empty_line(*stdout_excerpt);
  if (!line) return std::nullopt;
  return common::redact_secret_like_text(foundation::truncate_text(*line, 120));
}

std::optional<std::string_view> staged_draft_note(const BootstrapRuntimeSnapshot& bootstrap,
                                                  const SetupActivationContext& context) {
  const bool draft_is_newer =
      context.staged_draft_updated_at_unix &&
      (!bootstrap.updated_at_unix || *bootstrap.updated_at_unix < *context.staged_draft_updated_at_unix);
  if (!context.install_progress) {
    if (!draft_is_newer) return std::nullopt;
    return "A newer staged draft is present but its install progress is unavailable, so runtime health may still "
           "reflect the last completed setup.";
  }
  switch (context.install_progress->state) {
    case SetupInstallState::Queued:
      return "The current staged draft is queued and has not completed activation yet, so runtime health may still "
             "reflect the last completed setup.";
    case SetupInstallState::Running:
      return "The current staged draft is still applying, so runtime health may still reflect the last completed "
             "setup until the rerun finishes.";
    case SetupInstallState::Blocked:
      if (!draft_is_newer) return std::nullopt;
      return "A newer staged draft is blocked and did not finish activation, so runtime health may still reflect the "
             "last completed setup.";
    case SetupInstallState::Failed:
      if (!draft_is_newer) return std::nullopt;
      return "A newer staged draft failed and did not finish activation, so runtime health may still reflect the last "
             "completed setup.";
    case SetupInstallState::Idle:
      if (!draft_is_newer) return std::nullopt;
      return "A newer staged draft is saved but has not been activated yet, so runtime health still reflects the last "
             "completed setup.";
    case SetupInstallState::Completed:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

RuntimeArtifactsSnapshot collect_runtime_artifact_snapshot(const std::filesystem::path& setup_root,
                                                           const BootstrapRuntimeSnapshot& bootstrap,
                                                           const SetupActivationContext& context) {
  const provisioner::ProvisionerPaths paths = provisioner::ProvisionerPaths::from_setup_root(setup_root);
  RuntimeArtifactsSnapshot snapshot;
  snapshot.install_plan_present = regular_file_exists(paths.install_plan_path);
  const RuntimeArtifact receipt = read_runtime_artifact(paths.install_receipt_path, "install receipt");
  const RuntimeArtifact verification = read_runtime_artifact(paths.install_verification_path, "install verification");
  const RuntimeArtifact provider = read_runtime_artifact(paths.provider_validation_path, "provider validation");
  const RuntimeArtifact gateway = read_runtime_artifact(paths.gateway_validation_path, "gateway validation");
  snapshot.phase3_state_present = metadata_readable(paths.state_dir);

  snapshot.install_receipt_present = receipt.present;
  snapshot.install_verification_present = verification.present;
  snapshot.provider_validation_present = provider.present;
  snapshot.gateway_validation_present = gateway.present;

  snapshot.install_success = bool_field(receipt, "success");
  snapshot.install_executed_at_unix = time_field(receipt, "executed_at_unix");
  snapshot.verification_success = bool_field(verification, "success");
  snapshot.verification_executed_at_unix = time_field(verification, "executed_at_unix");
  snapshot.ondrel_version = version_line(text_field(verification, "stdout_excerpt"));
  snapshot.provider_kind = text_field(provider, "provider_kind");
  snapshot.provider_validation_success = bool_field(provider, "success");
  snapshot.provider_validated_at_unix = time_field(provider, "validated_at_unix");
  snapshot.gateway_validation_success = bool_field(gateway, "success");
  snapshot.gateway_validated_at_unix = time_field(gateway, "validated_at_unix");

  auto& warnings = snapshot.warnings;
  for (const RuntimeArtifact* artifact : {&receipt, &verification, &provider, &gateway})
    if (artifact->warning) warnings.push_back(*artifact->warning);
  warnings.insert(warnings.end(), context.warnings.begin(), context.warnings.end());

  if (bootstrap.state_present && bootstrap.setup_complete == true) {
    if (!snapshot.phase3_state_present) warnings.emplace_back("Phase 3 runtime state is missing.");
    if (!snapshot.install_plan_present)
      warnings.emplace_back("Phase 3 install plan is missing from the persisted setup state.");
    if (!snapshot.install_verification_present)
      warnings.emplace_back("Ondrel install verification artifact is missing from the persisted setup state.");
  }
  if (snapshot.install_success == false)
    warnings.emplace_back("Ondrel install receipt reported a failed install command.");
  if (snapshot.verification_success == false)
    warnings.emplace_back("Ondrel install verification reported a failed health check.");
  if (snapshot.provider_validation_success == false)
    warnings.emplace_back("Configured provider validation reported failure.");
  if (snapshot.gateway_validation_success == false)
    warnings.emplace_back("Configured gateway validation reported failure.");
  if (auto note = staged_draft_note(bootstrap, context)) warnings.emplace_back(*note);
  return snapshot;
}

}  // namespace velk::daemon::health
