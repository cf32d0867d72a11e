#pragma once
// The "apply-updates" job: the update apply engine run with the daemon's configuration, its
// outcome reported as the job's completion.

#include <functional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::jobs {

// `schedule_daemon_restart` makes systemd restart the daemon's unit three seconds later (after a
// unit-file update). An error only when the status file or the history entry cannot be written.
foundation::Result<reports::CloudJobCompletion> run_apply_updates_job(
    const foundation::RuntimeDaemonConfig& config, const health::RuntimeHealthSnapshot& snapshot,
    const std::string& device_name, std::function<foundation::Status()> schedule_daemon_restart);

}  // namespace velk::daemon::jobs
