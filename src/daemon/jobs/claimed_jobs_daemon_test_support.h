#pragma once
// What the claimed-jobs daemon tests share: the built velk-daemon started on a registered device
// against the fake cloud and a fake systemctl, every report post the cloud saw, and waits for the
// daemon's ticks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/jobs/job_test_support.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCloudResponse;

inline constexpr std::string_view kTelemetry = "POST /api/v1/devices/{}/telemetry";
// Far past what a set-up needs on a busy machine: the outbox's first replay comes 30 s after a
// report was queued, and a tick of 5 s after that.
inline constexpr auto kReported = 90s;

inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return ready();
}

inline std::size_t lines_with(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}


// Every report post the cloud saw, by job id, and whether it accepted it; a job's first post is
// refused when the test says so.
struct Reports {
  std::mutex mu;
  std::map<std::string, std::vector<bool>> by_job;
  std::map<std::string, int> refuse_first;  // job id -> how many first posts to refuse

  std::size_t posts(const std::string& job) {
    std::lock_guard lock(mu);
    return by_job[job].size();
  }
  std::size_t accepted(const std::string& job) {
    std::lock_guard lock(mu);
    std::size_t count = 0;
    for (bool a : by_job[job]) count += a ? 1 : 0;
    return count;
  }
};

inline void answer_reports(testing::FakeCloud& cloud, const std::shared_ptr<Reports>& reports) {
  cloud.answer_when(std::string(kStatusRoute), [reports](const testing::FakeCloudRequest& request)
                                                   -> std::optional<FakeCloudResponse> {
    const std::string job = request.route_values.size() == 2 ? request.route_values[1] : "";
    bool accept = true;
    {
      std::lock_guard lock(reports->mu);
      auto& refused = reports->refuse_first[job];
      accept = refused <= 0;
      if (!accept) --refused;
      reports->by_job[job].push_back(accept);
    }
    if (!accept) return FakeCloudResponse::json(503, R"({"error":"unavailable"})");
    return FakeCloudResponse::json(200, test::job_json(job, "x"));
  });
}

class ClaimedJobsDaemonTest : public ::testing::Test {
 protected:
  ClaimedJobsDaemonTest() { answer_reports(cloud_, reports_); }

  // The first start of a test lays out a registered device; a later one starts on what is there.
  void start(testing::DaemonProcess& daemon) {
    if (!std::exchange(prepared_, true)) {
      testing::prepare_registered_daemon(daemon, cloud_, dir_.path(), "D", "5");
    } else {
      daemon.state_in(dir_.path())
          .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
          .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
          .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
    }
    for (const char* unit : {"velk-ondrel-ble.service", "nginx.service", "ssh.service", "velk-ondrel-local-api.service",
                             "velk-ondrel-gateway.service", "avahi-daemon.service"}) {
      bin_.systemctl().set_unit(unit);
    }
    daemon.arg("--systemctl-bin").arg(bin_.program_path("systemctl").string());
    daemon.env("ONDREL_HOME", (dir_ / "home").string()).start();
  }
  fs::path records() const { return dir_ / "runtime/cloud-claimed-jobs.json"; }
  std::size_t telemetry() const { return cloud_.request_count(kTelemetry); }
  // Waits for `ticks` more syncs of the daemon: whatever those ticks do is done by their end.
  bool ticks(std::size_t count) {
    const std::size_t from = telemetry();
    return wait_for([&] { return telemetry() >= from + count; }, 60s);
  }
  std::string summary_of(const std::string& job) const {
    for (const auto& request : cloud_.requests_on(kStatusRoute)) {
      if (request.route_values.size() == 2 && request.route_values[1] == job) {
        return nlohmann::json::parse(request.body, nullptr, false).value("summary", "");
      }
    }
    return "";
  }

  testing::TempDir dir_{"velk-claimed-daemon"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  bool prepared_ = false;
};

}  // namespace velk::daemon::jobs::test
