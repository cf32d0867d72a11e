#pragma once
// The support bundle: one JSON document describing the device for a support engineer, and the
// file name it is uploaded under. Both only read; secrets never reach the document.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bootstrap_state.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/health/health_records.h"
#include "daemon/reports/job_records.h"
#include "provisioner/install_plan.h"

namespace velk::daemon::jobs {

// What the bundle is built from; the caller keeps every referenced value alive for the call.
struct SupportBundleInputs {
  const std::filesystem::path& health_history_path;
  const std::filesystem::path& update_status_path;
  const common::BootstrapState& bootstrap_state;
  const std::optional<provisioner::InstallPlan>& install_plan;
  const std::filesystem::path& setup_root;
  const health::RuntimeHealthSnapshot& current_health;
  const cloud::CloudBridgeState& bridge_state;
  const reports::CloudRemoteJob& job;
  std::string_view device_name;
};

// The document as pretty JSON (keys sorted at every depth, no final line feed). A source that
// cannot be read shows as empty, null or a note; only a failure to write the text is an error
// (`Json`).
foundation::Result<std::string> build_support_bundle_artifact(const SupportBundleInputs& inputs);

// "{slug}-support-bundle-{now}.json": the name trimmed, lower-cased and reduced to ASCII letters,
// digits and "-", or "ondrel-agent" when nothing is left; now in whole Unix seconds.
std::string build_support_bundle_file_name(std::string_view device_name);

}  // namespace velk::daemon::jobs
