#pragma once
// The "check-for-updates" job: loads the manifest, saves the update status and appends one
// history entry, whatever the outcome.

#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/reports/job_records.h"
#include "daemon/updates/update_status_builder.h"

namespace velk::daemon::jobs {

// Where the configuration says the installed components lie.
updates::InstalledComponentPaths installed_component_paths(const foundation::RuntimeDaemonConfig& config);

// A manifest that cannot be loaded is a "failed" completion; a failing status save or history
// append is the error (after a failed save no history entry is written).
foundation::Result<reports::CloudJobCompletion> run_update_check(const foundation::RuntimeDaemonConfig& config,
                                                                 const std::optional<std::string>& ondrel_version,
                                                                 const std::string& device_name);

}  // namespace velk::daemon::jobs
