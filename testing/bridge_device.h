#pragma once
// The configuration of a device whose bridges talk to a fake cloud: setup complete or not, its
// state files below one folder.

#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_settings.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"

namespace velk::testing {

// "bootstrap-state.json" for a device named `hostname`.
std::string bridge_bootstrap_state(const std::string& hostname, bool setup_complete);

// Writes the bootstrap state (setup complete) to `state_dir` and gives the daemon configuration
// that reads it, with cloud settings for `cloud` and bridge state and outbox below
// `state_dir`/"runtime".
daemon::foundation::RuntimeDaemonConfig bridge_device_config(const FakeCloud& cloud, const std::filesystem::path& state_dir,
                                                             const std::string& hostname);

// Writes the bootstrap state (setup complete) and a cloud bridge state registered with `cloud` below
// `state_dir`, and sets `daemon` up to run its work loop against them, one tick every
// `tick_seconds`. Telemetry is answered with one queued job, so that every tick claims jobs.
void prepare_registered_daemon(DaemonProcess& daemon, FakeCloud& cloud, const std::filesystem::path& state_dir,
                               const std::string& hostname, const std::string& tick_seconds);

// Queues one remote job, `payload_json` its "payload", as the next answer of the job claim route.
void script_remote_job(FakeCloud& cloud, const std::string& id, const std::string& action_kind,
                       const std::string& payload_json);

}  // namespace velk::testing
