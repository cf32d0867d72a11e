#pragma once
// What the outbox file tests share: an entry of each kind, and the outbox file in a temp folder
// with the clock held still.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/outbox/outbox.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox::test_support {

inline constexpr std::uint64_t kNow = 1700000000;

inline telemetry::DeviceTelemetryIngestRequest telemetry_request(std::string health = "warning") {
  telemetry::DeviceTelemetryIngestRequest r;
  r.cpu_percent = 12;
  r.memory_percent = 34;
  r.disk_percent = 56;
  r.temperature_celsius = 41;
  r.health = std::move(health);
  return r;
}

inline CloudOutboxEntry telemetry(std::string device, std::uint64_t at = kNow) {
  return outbox_entry::Telemetry{at, std::move(device), telemetry_request()};
}

inline CloudOutboxEntry job_status(std::string device, std::string job, std::uint64_t at = kNow) {
  return outbox_entry::JobStatus{at, std::move(device), std::move(job), {"failed", 100, "Restart failed", "sess-1"}};
}

inline CloudOutboxEntry bundle(std::string device, std::optional<std::string> job, std::uint64_t at = kNow) {
  return outbox_entry::SupportBundle{at, std::move(device), {std::move(job), std::nullopt, "application/json", "{\"a\":1}"}};
}

inline CloudOutboxEntry chunk(std::string device, std::string turn, std::int32_t sequence, std::uint64_t at = kNow) {
  return outbox_entry::GatewayTurnChunk{at, std::move(device), std::move(turn), {"", sequence, true}};
}

inline CloudOutboxEntry completion(std::string device, std::string turn, std::uint64_t at = kNow) {
  reports::CompleteGatewayTurnRequest r;
  r.content = "Done.";
  r.is_final = true;
  r.generated_files = {{".velk_data/Sessions/s/a.txt", std::nullopt, std::nullopt},
                       {".velk_data/Sessions/s/b.png", "image/png", 2048}};
  r.approval_prompt = "Allow?";
  return outbox_entry::GatewayTurnComplete{at, std::move(device), std::move(turn), r};
}

class OutboxTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "runtime/cloud-outbox.json"; }
  std::filesystem::path corrupt_path() const { return dir_ / "runtime/cloud-outbox.json.corrupt"; }

  CloudOutbox load() {
    auto outbox = load_cloud_outbox(path());
    EXPECT_TRUE(outbox) << (outbox ? "" : outbox.error().to_string());
    return outbox ? *outbox : CloudOutbox{};
  }
  std::size_t queue(CloudOutboxEntry entry, std::uint64_t cap = 96) {
    auto count = queue_cloud_outbox_entry(path(), std::move(entry), cap);
    EXPECT_TRUE(count) << (count ? "" : count.error().to_string());
    return count ? *count : 0;
  }

  testing::TempDir dir_;
  foundation::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  foundation::ScopedClock use_clock_{clock_};
};

}  // namespace velk::daemon::outbox::test_support
