#pragma once
// The cloud's side of the application job tests that run the built velk-daemon in loop mode: the
// routes they watch, the jobs' reports, and the wait for them.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/fake_cloud.h"

namespace velk::daemon::apps::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kStatusRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";
inline constexpr std::string_view kTelemetrySent = "POST /api/v1/devices/{}/telemetry";

// Far past what any set-up needs on a busy machine; a job held by a file system never reports
// within it, however long it is.
inline constexpr auto kReportIn = 60s;

// Waits for `ready` while the cloud's requests come in, up to `limit`.
inline bool wait_for_cloud(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return ready();
}

// The status report of job `id`, once it came.
inline std::optional<nlohmann::json> job_report(const testing::FakeCloud& cloud, const std::string& id) {
  for (const auto& request : cloud.requests_on(std::string(kStatusRoute))) {
    if (request.route_values.size() == 2 && request.route_values[1] == id) return nlohmann::json::parse(request.body);
  }
  return std::nullopt;
}

}  // namespace velk::daemon::apps::test
