#pragma once
// The bootstrap state as the daemon reads it on every tick: common::load_state, with a file that is
// there and cannot be read (EIO, a folder in its place) taken as a state-file read fault
// (foundation/state_writes.h: said once per change, read again after the back-off, what this
// process last read standing for it) and never as "no setup yet", which would re-onboard the device.

#include <expected>
#include <filesystem>
#include <optional>

#include "common/bootstrap_state.h"

namespace velk::daemon::foundation {

std::expected<std::optional<common::BootstrapState>, common::DeviceError> load_bootstrap_state(
    const std::filesystem::path& path);

}  // namespace velk::daemon::foundation
