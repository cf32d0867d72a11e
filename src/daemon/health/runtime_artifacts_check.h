#pragma once
// Which of the provisioner's artifacts exist under the setup root, what they report, and what
// looks wrong, including notes on a staged setup that has not been activated.

#include <filesystem>

#include "daemon/health/health_records.h"
#include "daemon/health/setup_activation.h"

namespace velk::daemon::health {

RuntimeArtifactsSnapshot collect_runtime_artifact_snapshot(const std::filesystem::path& setup_root,
                                                           const BootstrapRuntimeSnapshot& bootstrap,
                                                           const SetupActivationContext& context);

}  // namespace velk::daemon::health
