#pragma once
// Shared state files ("cloud-bridge-state.json", "cloud-outbox.json") are changed by several
// tasks, each under its path's process-wide lock. Lock order: the outbox first, then the bridge state.

#include "daemon/foundation/state_file_lock.h"

namespace velk::daemon::cloud {

using foundation::state_file_mutex;
using foundation::with_state_file_lock;

}  // namespace velk::daemon::cloud
