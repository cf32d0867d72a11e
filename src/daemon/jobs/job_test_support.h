#pragma once
// Texts for the job tests: a claim answer and the bootstrap state of a device named "D".

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velk::daemon::jobs::test {

// The claim answer of one queued job; `payload` is JSON text, empty for none.
inline std::string job_json(std::string_view id, std::string_view kind, std::string_view payload = "") {
  return fmt::format(R"({{"id":"{}","deviceId":"device-1","actionKind":"{}","state":"queued","progressPercent":0,)"
                     R"("createdAtIso":"2026-01-01T00:00:00Z","updatedAtIso":"2026-01-01T00:00:00Z","summary":""{}}})",
                     id, kind, payload.empty() ? std::string() : fmt::format(R"(,"payload":{})", payload));
}

inline std::string bootstrap_json(bool setup_complete = true, std::string_view wifi_ssid = "") {
  const std::string ssid = wifi_ssid.empty() ? std::string() : fmt::format(R"(, "ssid": "{}")", wifi_ssid);
  return fmt::format(R"({{"version": 1, "device": {{"hostname": "D", "hardware_model": "board", "serial_number": "S-1",
    "supported": true}}, "provisioning": "connected", "wifi": {{"hidden": false{}}}, "setup_complete": {},
    "created_at_unix": 1, "updated_at_unix": 2}})",
                     ssid, setup_complete);
}

}  // namespace velk::daemon::jobs::test
