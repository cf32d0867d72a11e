#pragma once
// One complete health record of the device: bootstrap view, services, resources, network and
// runtime artifacts, with the overall state and hints.

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"
#include "daemon/health/system_readings.h"

namespace velk::daemon::health {

// Fails only when the bootstrap state file exists but cannot be read or parsed. Blocks the
// caller while systemctl runs (three queries per monitor, one at a time) and while the probe waits.
// Writes nothing and logs nothing.
foundation::Result<RuntimeHealthSnapshot> collect_health_snapshot(const foundation::RuntimeDaemonConfig& config,
                                                                  const SystemReadings& system = {});

}  // namespace velk::daemon::health
