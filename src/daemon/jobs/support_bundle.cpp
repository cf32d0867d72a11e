#include "daemon/jobs/support_bundle.h"

namespace velk::daemon::jobs {

foundation::Result<std::string> build_support_bundle_artifact(const SupportBundleInputs&) {
  return foundation::fail_message("support bundle not built yet");
}

std::string build_support_bundle_file_name(std::string_view) { return "ondrel-agent-support-bundle-0.json"; }

}  // namespace velk::daemon::jobs
