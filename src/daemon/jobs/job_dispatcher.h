#pragma once
// Runs one claimed job by its action kind (every kind but "publish-application", which the pass
// runs inside the credential wrapper) and names each kind for failure summaries.

#include <optional>
#include <string>
#include <string_view>

#include "common/bootstrap_state.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/jobs/device_job_handlers.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/reports/job_records.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::jobs {

// What one job runs with; all borrowed from the pass.
struct JobDispatch {
  const JobPassInputs& inputs;  // program, unit, state and update settings, snapshot, agent CLI path
  const common::BootstrapState& bootstrap;
  const std::optional<provisioner::InstallPlan>& plan;
  const cloud::CloudBridgeState& bridge_state;
  const reports::CloudRemoteJob& job;
  const std::string& device_name;
};

// The short label of a kind; "Remote action" for every kind without one of its own.
std::string_view action_label(std::string_view action_kind);

// What a factory reset that brought the device back to onboarding reports.
std::string factory_reset_summary(const std::string& device_name);

// A completion, or the error that failed the action. An unknown kind is a "failed" completion,
// not an error.
foundation::Result<reports::CloudJobCompletion> execute_cloud_job_locally(const JobDispatch& dispatch,
                                                                          const DeviceJobHandlers& handlers);

// The staged setup files that "clear-staged-config" removes, in order.
inline constexpr std::string_view kStagedSetupFiles[] = {"staged-config.json", "staged-secrets.json",
                                                        "install-progress.json"};

}  // namespace velk::daemon::jobs
