#include "daemon/health/bootstrap_view.h"

#include "daemon/foundation/bootstrap_state_file.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::health {

bool setup_counts_as_complete(bool state_setup_complete, std::uint64_t state_updated_at_unix,
                              const SetupActivationContext& context) {
  if (!state_setup_complete) return false;
  const auto& progress = context.install_progress;
  if (progress && (progress->state == SetupInstallState::Queued || progress->state == SetupInstallState::Running))
    return false;
  if (!context.staged_draft_updated_at_unix) return true;
  if (state_updated_at_unix >= *context.staged_draft_updated_at_unix) return true;
  return progress && progress->state == SetupInstallState::Completed;
}

foundation::Result<BootstrapRuntimeSnapshot> collect_bootstrap_snapshot(const std::filesystem::path& state_path,
                                                                        const SetupActivationContext& context) {
  auto loaded = foundation::load_bootstrap_state(state_path);
  BootstrapRuntimeSnapshot view;
  // A file there that cannot be read (said once, a warning of the record) is there, its setup unknown:
  // the tick's recovery, sync and jobs go on.
  if (!loaded && foundation::state_file_unreadable(state_path)) {
    view.state_present = true;
    return view;
  }
  if (!loaded) return foundation::fail(foundation::DaemonError::device(std::move(loaded.error())));
  if (!*loaded) return view;
  const common::BootstrapState& state = **loaded;
  view.state_present = true;
  view.provisioning = state.provisioning;
  view.updated_at_unix = state.updated_at_unix;
  view.setup_complete = setup_counts_as_complete(state.setup_complete, state.updated_at_unix, context);
  return view;
}

}  // namespace velk::daemon::health
