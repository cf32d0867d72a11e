#include "daemon/health/setup_activation.h"

#include "common/json_record_impl.h"
#include "daemon/health/runtime_artifact.h"

namespace velk::daemon::health {
namespace {

std::optional<std::uint64_t> draft_time(const std::optional<common::json::Value>& draft) {
  if (!draft || !draft->is_object()) return std::nullopt;
  const auto it = draft->find("updated_at_unix");
  if (it == draft->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

SetupActivationContext load_setup_activation_context(const std::filesystem::path& setup_root) {
  SetupActivationContext context;
  RuntimeArtifact draft = read_runtime_artifact(setup_root / "staged-config.json", "staged setup draft");
  RuntimeArtifact progress = read_runtime_artifact(setup_root / "install-progress.json", "install progress");
  if (draft.warning) context.warnings.push_back(*draft.warning);
  if (progress.warning) context.warnings.push_back(*progress.warning);
  context.staged_draft_updated_at_unix = draft_time(draft.value);

  if (progress.value) {
    auto snapshot = common::json::from_value<SetupInstallProgressSnapshot>(*progress.value);
    if (snapshot) {
      // The onboarding UI queues a bare save as "draft-saved": nothing is being activated yet.
      if (snapshot->state == SetupInstallState::Queued && snapshot->step == "draft-saved")
        snapshot->state = SetupInstallState::Idle;
      context.install_progress = std::move(*snapshot);
    } else {
      context.warnings.push_back("install progress artifact is missing required fields: " + snapshot.error().text);
    }
  }
  return context;
}

}  // namespace velk::daemon::health
