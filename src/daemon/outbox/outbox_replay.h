#pragma once
// Delivering what the outbox holds: every due entry, oldest first, each removed as soon as it
// is delivered; the first failure gets a longer back-off and ends the call. Sends happen without
// the outbox's lock; each change is made on a fresh reload under it, so a write that another
// task queues meanwhile is kept.

#include <cstddef>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::outbox {

// Returns the number of entries left, or the error of the load, a save, or the first failed
// send ("cloud outbox replay failed; retrying in {}s: {}"). The bridge state is read for the
// credential and changed in place (credential handling, accepted telemetry time, last error);
// the replay never saves it itself.
foundation::Result<std::size_t> flush_cloud_outbox(const foundation::CloudSyncConfig& cloud,
                                                   cloud::CloudBridgeState& bridge_state);

}  // namespace velk::daemon::outbox
