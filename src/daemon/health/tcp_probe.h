#pragma once
// One TCP connection attempt to "host:port" within a time limit that covers name resolution
// and connecting. Nothing is sent; a connection that succeeds is closed at once.

#include <chrono>
#include <string>

#include "daemon/health/health_records.h"

namespace velk::daemon::health {

// The limit is taken in whole seconds, at least 1.
NetworkReachability probe_tcp_target(const std::string& target, std::chrono::seconds timeout);

}  // namespace velk::daemon::health
