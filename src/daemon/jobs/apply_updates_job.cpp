#include "daemon/jobs/apply_updates_job.h"

#include <chrono>

#include "daemon/jobs/update_check.h"
#include "daemon/updates/apply_updates.h"

namespace velk::daemon::jobs {

using reports::CloudJobCompletion;

foundation::Result<CloudJobCompletion> run_apply_updates_job(const foundation::RuntimeDaemonConfig& config,
                                                             const health::RuntimeHealthSnapshot& snapshot,
                                                             const std::string& device_name,
                                                             std::function<foundation::Status()> schedule_daemon_restart) {
  updates::ApplyUpdatesInputs inputs;
  inputs.systemctl_bin = config.systemctl_bin;
  inputs.systemd_run_bin = config.systemd_run_bin;
  inputs.paths = installed_component_paths(config);
  inputs.update_status_path = config.update_status_path;
  inputs.manifest_source = config.update_manifest_source;
  inputs.trust_key_path = config.update_trust_public_key_path;
  inputs.update_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.update_timeout);
  inputs.setup_root = config.setup_root;
  inputs.ondrel_version = snapshot.runtime_artifacts.ondrel_version;
  inputs.device_name = device_name;
  inputs.schedule_daemon_restart = std::move(schedule_daemon_restart);
  auto outcome = VELK_TRY(updates::apply_available_updates(inputs));
  return CloudJobCompletion{.state = std::move(outcome.state), .summary = std::move(outcome.summary)};
}

}  // namespace velk::daemon::jobs
