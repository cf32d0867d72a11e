#pragma once
// The fake cloud's routes that tests of several folders script and count, spelled once.

#include <string_view>

namespace velk::testing {

inline constexpr std::string_view kRegisterRoute = "POST /api/v1/devices/register";
inline constexpr std::string_view kTelemetryRoute = "POST /api/v1/devices/{}/telemetry";

}  // namespace velk::testing
