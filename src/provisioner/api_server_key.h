#pragma once
// The bearer key of the agent runtime's API server: the gateway unit hands it to the gateway,
// and the daemon's agent API client presents it.

#include <string>
#include <string_view>

namespace velk::provisioner {

inline constexpr const char* kApiServerKeyVariable = "ONDREL_API_SERVER_KEY";
inline constexpr std::string_view kDefaultApiServerKey = "PlumRiverGate83&";

// ONDREL_API_SERVER_KEY exactly as set (an empty value stays empty); the default key when it is
// unset or not valid UTF-8. Read afresh on every call.
std::string ondrel_api_server_key();

}  // namespace velk::provisioner
