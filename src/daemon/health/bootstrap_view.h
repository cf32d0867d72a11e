#pragma once
// The health view of the bootstrap state, weighed against a newer staged setup.

#include <filesystem>

#include "daemon/foundation/daemon_error.h"
#include "daemon/health/health_records.h"
#include "daemon/health/setup_activation.h"

namespace velk::daemon::health {

// No state file gives "state_present" false; a file that cannot be read or parsed is the
// device-state error of the bootstrap load.
foundation::Result<BootstrapRuntimeSnapshot> collect_bootstrap_snapshot(const std::filesystem::path& state_path,
                                                                        const SetupActivationContext& context);

// Whether setup counts as complete: the state's flag, held back while a draft is being applied
// and while a draft newer than the state has not completed.
bool setup_counts_as_complete(bool state_setup_complete, std::uint64_t state_updated_at_unix,
                              const SetupActivationContext& context);

}  // namespace velk::daemon::health
