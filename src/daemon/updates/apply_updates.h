#pragma once
// The "apply-updates" job: every available component of a verified manifest installed in manifest
// order, each with a backup, a proof step and a rollback; the first failure ends the run. The
// status file and one history entry record the run.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/update_status_builder.h"

namespace velk::daemon::updates {

struct ApplyUpdatesInputs {
  std::string systemctl_bin;
  std::string systemd_run_bin;
  InstalledComponentPaths paths;  // the installers' targets and the managed unit folder
  std::filesystem::path update_status_path;
  std::optional<std::string> manifest_source;
  std::optional<std::filesystem::path> trust_key_path;
  std::chrono::milliseconds update_timeout{8'000};
  std::filesystem::path setup_root;
  // The agent runtime version of the job pass's health snapshot (its runtime artifacts).
  std::optional<std::string> ondrel_version;
  std::string device_name;
  // Schedules the delayed restart of the daemon's own unit after a unit-file update.
  std::function<foundation::Status()> schedule_daemon_restart;
};

// The job's terminal state ("succeeded" or "failed") and summary; progress is always 100.
struct UpdateApplyOutcome {
  std::string state;
  std::string summary;
  bool operator==(const UpdateApplyOutcome&) const = default;
};

// An error only when the status file or the history entry cannot be written.
foundation::Result<UpdateApplyOutcome> apply_available_updates(const ApplyUpdatesInputs& inputs);

// The status note and the job summary of a run that applied `applied_count` components.
struct AppliedRunTexts {
  std::string note;
  std::string summary;
  bool operator==(const AppliedRunTexts&) const = default;
};
AppliedRunTexts applied_run_texts(std::size_t applied_count, bool daemon_updated, const std::vector<std::string>& unsupported,
                                  std::string_view device_name);

// "Available updates are currently unsupported by the daemon apply path: {names}." (the history
// note) and "Apply updates failed on {device}: {that text}" (the summary).
AppliedRunTexts unsupported_only_texts(const std::vector<std::string>& unsupported, std::string_view device_name);

}  // namespace velk::daemon::updates
