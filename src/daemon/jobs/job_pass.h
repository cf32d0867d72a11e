#pragma once
// What one blocking remote-job pass receives (owned copies, handed to the blocking pool) and what
// it reports to the work loop and the single pass.

#include <filesystem>
#include <functional>
#include <string>

#include <optional>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/jobs/device_job_handlers.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::jobs {

struct JobPassInputs {
  // The daemon's settings: the pass and its dispatcher read the cloud link, the state, program
  // and unit paths and the update settings from it. `cloud` is always set.
  foundation::RuntimeDaemonConfig config;
  // From foundation::cli_executable_path(), which reads its variable differently from the
  // configuration's own `cli_executable_path`.
  std::filesystem::path cli_executable_path;
  health::RuntimeHealthSnapshot snapshot;
  // Told of the job the pass claimed, before it runs; it may wait there (the job loop holds a job
  // that acts on the whole device until no job it set aside is still running).
  std::function<void(const reports::CloudRemoteJob&)> on_claimed;

  const foundation::CloudSyncConfig& cloud() const { return *config.cloud; }
};

struct CloudJobOutcome {
  std::string job_id;
  std::string action_kind;
  std::string state;
  bool uploaded_support_bundle = false;
  bool queued_for_retry = false;
  bool operator==(const CloudJobOutcome&) const = default;
};

// One pass: finishes one job an earlier run of the daemon left unreported (claimed_jobs.h), or
// else claims at most one queued job, records it, runs it and reports it once (or queues the
// report in the outbox). No outcome when setup is not complete, no device id is known, no job is
// queued, or the cloud hands out a job that ran already. The only field of the bridge state the
// pass itself writes is "last_error".
foundation::Result<std::optional<CloudJobOutcome>> process_cloud_job_once_blocking(const JobPassInputs& inputs);
foundation::Result<std::optional<CloudJobOutcome>> process_cloud_job_once_blocking(const JobPassInputs& inputs,
                                                                                   const DeviceJobHandlers& handlers);

}  // namespace velk::daemon::jobs
