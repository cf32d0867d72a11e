#pragma once
// The configuration of a device whose bridges talk to a fake cloud: setup complete or not, its
// state files below one folder.

#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_settings.h"
#include "testing/fake_cloud.h"

namespace velk::testing {

// "bootstrap-state.json" for a device named `hostname`.
std::string bridge_bootstrap_state(const std::string& hostname, bool setup_complete);

// Writes the bootstrap state (setup complete) to `state_dir` and gives the daemon configuration
// that reads it, with cloud settings for `cloud` and bridge state and outbox below
// `state_dir`/"runtime".
daemon::foundation::RuntimeDaemonConfig bridge_device_config(const FakeCloud& cloud, const std::filesystem::path& state_dir,
                                                             const std::string& hostname);

}  // namespace velk::testing
