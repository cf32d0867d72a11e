// Queueing into the outbox file: its exact bytes for every kind, the retry records and their
// backoff, one entry per identity, the cap, clearing a device's telemetry, and queue calls from
// several threads at once.
#include "daemon/outbox/outbox.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/outbox/outbox_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using namespace test_support;
using testing::LogCapture;

constexpr std::string_view kEveryKindFile = R"({
  "version": 1,
  "entries": [
    {
      "kind": "telemetry",
      "queued_at_unix": 1700000000,
      "device_id": "dev-1",
      "request": {
        "cpuPercent": 12,
        "memoryPercent": 34,
        "diskPercent": 56,
        "temperatureCelsius": 41,
        "health": "warning",
        "gatewayCount": null,
        "activeAlerts": null,
        "localAddress": null
      }
    },
    {
      "kind": "job-status",
      "queued_at_unix": 1700000000,
      "device_id": "dev-1",
      "job_id": "job-7",
      "request": {
        "state": "failed",
        "progressPercent": 100,
        "summary": "Restart failed",
        "ondrelSessionId": "sess-1"
      }
    },
    {
      "kind": "support-bundle",
      "queued_at_unix": 1700000000,
      "device_id": "dev-1",
      "request": {
        "jobId": "job-8",
        "fileName": null,
        "contentType": "application/json",
        "artifactJson": "{\"a\":1}"
      }
    },
    {
      "kind": "gateway-turn-chunk",
      "queued_at_unix": 1700000005,
      "device_id": "dev-1",
      "turn_id": "turn-3",
      "request": {
        "content": "",
        "sequence": 1,
        "isFinal": true
      }
    },
    {
      "kind": "gateway-turn-complete",
      "queued_at_unix": 1700000005,
      "device_id": "dev-1",
      "turn_id": "turn-3",
      "request": {
        "content": "Done.",
        "isFinal": true,
        "generatedFiles": [
          {
            "path": ".velk_data/Sessions/s/a.txt"
          },
          {
            "path": ".velk_data/Sessions/s/b.png",
            "contentType": "image/png",
            "byteCount": 2048
          }
        ],
        "approvalPrompt": "Allow?"
      }
    }
  ],
  "retry": {
    "gateway-turn-chunk:dev-1:turn-3": {
      "attempts": 2,
      "nextAttemptUnix": 1700000065,
      "lastAttemptUnix": 1700000005,
      "lastError": "Queued after cloud write failure."
    },
    "gateway-turn-complete:dev-1:turn-3": {
      "attempts": 1,
      "nextAttemptUnix": 1700000035,
      "lastAttemptUnix": 1700000005,
      "lastError": "Queued after cloud write failure."
    },
    "job-status:dev-1:job-7": {
      "attempts": 1,
      "nextAttemptUnix": 1700000030,
      "lastAttemptUnix": 1700000000,
      "lastError": "Queued after cloud write failure."
    },
    "support-bundle:dev-1:job-8": {
      "attempts": 1,
      "nextAttemptUnix": 1700000030,
      "lastAttemptUnix": 1700000000,
      "lastError": "Queued after cloud write failure."
    },
    "telemetry:dev-1": {
      "attempts": 1,
      "nextAttemptUnix": 1700000030,
      "lastAttemptUnix": 1700000000,
      "lastError": "Queued after cloud write failure."
    }
  }
})";

TEST_F(OutboxTest, FileIsByteExactAfterQueueingEveryKind) {
  LogCapture logs;
  EXPECT_EQ(queue(telemetry("dev-1")), 1u);
  EXPECT_EQ(queue(job_status("dev-1", "job-7")), 2u);
  EXPECT_EQ(queue(bundle("dev-1", "job-8")), 3u);
  EXPECT_EQ(queue(chunk("dev-1", "turn-3", 0)), 4u);
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(queue(chunk("dev-1", "turn-3", 1, kNow + 5)), 4u);
  EXPECT_EQ(queue(completion("dev-1", "turn-3", kNow + 5)), 5u);

  EXPECT_EQ(testing::read_file(path()), kEveryKindFile);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Read back and written again, the file does not change.
  const CloudOutbox back = load();
  ASSERT_EQ(back.entries.size(), 5u);
  EXPECT_EQ(back.entries[4], completion("dev-1", "turn-3", kNow + 5));
  ASSERT_TRUE(save_cloud_outbox(path(), back));
  EXPECT_EQ(testing::read_file(path()), kEveryKindFile);

  EXPECT_TRUE(logs.contains(
      "Queued cloud outbox entry for retry outbox_entry_kind=gateway-turn-chunk pending_entries=4 attempts=2 "
      "backoff_seconds=60"));
  EXPECT_EQ(logs.count("Queued cloud outbox entry for retry"), 6u);
}

TEST_F(OutboxTest, FirstQueueCreatesTheFolderAndOneRecord) {
  EXPECT_EQ(queue(telemetry("dev-1")), 1u);
  const CloudOutbox outbox = load();
  ASSERT_EQ(outbox.retry.size(), 1u);
  EXPECT_EQ(outbox.retry.at("telemetry:dev-1"),
            (CloudOutboxRetryState{1, kNow + 30, kNow, "Queued after cloud write failure."}));
}

TEST_F(OutboxTest, BackoffDoublesUpToHalfAnHour) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> table{
      {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 960}, {7, 1800}, {8, 1800}, {4294967295u, 1800}};
  for (const auto& [attempts, delay] : table) EXPECT_EQ(cloud_outbox_backoff_seconds(attempts), delay) << attempts;

  for (int i = 1; i <= 7; ++i) queue(telemetry("dev-1"));
  const auto record = load().retry.at("telemetry:dev-1");
  EXPECT_EQ(record.attempts, 7u);
  EXPECT_EQ(record.next_attempt_unix, kNow + 1800);
}

TEST_F(OutboxTest, AttemptCountAndNextTimeSaturate) {
  CloudOutbox planted;
  planted.entries.push_back(telemetry("dev-1"));
  planted.retry["telemetry:dev-1"] = {4294967295u, 1, 1, std::nullopt};
  ASSERT_TRUE(save_cloud_outbox(path(), planted));
  queue(telemetry("dev-1"));
  EXPECT_EQ(load().retry.at("telemetry:dev-1").attempts, 4294967295u);
}

TEST_F(OutboxTest, ReplacementKeepsOneEntryPerIdentity) {
  // Telemetry: the second report of a device replaces the first and moves to the end.
  queue(telemetry("dev-1"));
  queue(telemetry("dev-2"));
  EXPECT_EQ(queue(telemetry("dev-1", kNow + 1)), 2u);
  CloudOutbox outbox = load();
  ASSERT_EQ(outbox.entries.size(), 2u);
  EXPECT_EQ(outbox.entries[0], telemetry("dev-2"));
  EXPECT_EQ(outbox.entries[1], telemetry("dev-1", kNow + 1));
  EXPECT_EQ(outbox.retry.at("telemetry:dev-1").attempts, 2u);
  EXPECT_EQ(outbox.retry.at("telemetry:dev-1").next_attempt_unix, kNow + 60);
  EXPECT_EQ(outbox.retry.at("telemetry:dev-2").attempts, 1u);

  // One chunk per turn, whatever its sequence; other turns are untouched.
  queue(chunk("dev-1", "turn-1", 0));
  queue(chunk("dev-1", "turn-2", 0));
  queue(chunk("dev-1", "turn-1", 1));
  outbox = load();
  ASSERT_EQ(outbox.entries.size(), 4u);
  EXPECT_EQ(outbox.entries[2], chunk("dev-1", "turn-2", 0));
  EXPECT_EQ(outbox.entries[3], chunk("dev-1", "turn-1", 1));
  EXPECT_EQ(outbox.retry.at("gateway-turn-chunk:dev-1:turn-1").attempts, 2u);

  // Same ids, different kinds: both stay.
  queue(job_status("dev-1", "x"));
  queue(completion("dev-1", "x"));
  EXPECT_EQ(load().entries.size(), 6u);
}

TEST_F(OutboxTest, BundlesWithoutAndWithEmptyJobIdShareAKeyButNotAnIdentity) {
  const CloudOutboxEntry none = bundle("dev-1", std::nullopt);
  const CloudOutboxEntry empty = bundle("dev-1", "");
  EXPECT_EQ(cloud_outbox_entry_key(none), "support-bundle:dev-1:");
  EXPECT_EQ(cloud_outbox_entry_key(empty), "support-bundle:dev-1:");
  queue(none);
  EXPECT_EQ(queue(empty), 2u);
  const CloudOutbox outbox = load();
  EXPECT_EQ(outbox.entries.size(), 2u);
  ASSERT_EQ(outbox.retry.size(), 1u);
  EXPECT_EQ(outbox.retry.at("support-bundle:dev-1:").attempts, 2u);
  EXPECT_EQ(queue(bundle("dev-1", std::nullopt, kNow + 1)), 2u);
}

TEST_F(OutboxTest, EntryKeysAndKinds) {
  const std::vector<std::pair<CloudOutboxEntry, std::string>> table{
      {telemetry("d"), "telemetry:d"},
      {job_status("d", "j"), "job-status:d:j"},
      {bundle("d", "j"), "support-bundle:d:j"},
      {chunk("d", "t", 9), "gateway-turn-chunk:d:t"},
      {completion("d", "t"), "gateway-turn-complete:d:t"},
  };
  for (const auto& [entry, key] : table) {
    EXPECT_EQ(cloud_outbox_entry_key(entry), key);
    EXPECT_EQ(cloud_outbox_entry_kind(entry), key.substr(0, key.find(':')));
  }
}

TEST_F(OutboxTest, CapDropsTheOldestWithTheirRecords) {
  queue(telemetry("a"), 2);
  queue(telemetry("b"), 2);
  EXPECT_EQ(queue(telemetry("c"), 2), 2u);
  CloudOutbox outbox = load();
  ASSERT_EQ(outbox.entries.size(), 2u);
  EXPECT_EQ(outbox.entries[0], telemetry("b"));
  EXPECT_FALSE(outbox.retry.contains("telemetry:a"));
  EXPECT_EQ(outbox.retry.size(), 2u);

  // A cap of 0 keeps exactly the newest entry.
  EXPECT_EQ(queue(job_status("a", "j"), 0), 1u);
  outbox = load();
  ASSERT_EQ(outbox.entries.size(), 1u);
  EXPECT_EQ(outbox.entries[0], job_status("a", "j"));
  EXPECT_EQ(outbox.retry.size(), 1u);
}

TEST_F(OutboxTest, ClearingTelemetryTouchesOnlyThatDevice) {
  EXPECT_EQ(clear_queued_telemetry_outbox_entry(path(), "dev-1").value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path()));

  queue(telemetry("dev-1"));
  queue(telemetry("dev-2"));
  queue(job_status("dev-1", "j"));
  const auto before = std::filesystem::last_write_time(path());
  const std::string text_before = testing::read_file(path());
  EXPECT_EQ(clear_queued_telemetry_outbox_entry(path(), "dev-3").value(), 3u);
  EXPECT_EQ(std::filesystem::last_write_time(path()), before);
  EXPECT_EQ(testing::read_file(path()), text_before);

  EXPECT_EQ(clear_queued_telemetry_outbox_entry(path(), "dev-1").value(), 2u);
  const CloudOutbox outbox = load();
  EXPECT_EQ(outbox.entries[0], telemetry("dev-2"));
  EXPECT_FALSE(outbox.retry.contains("telemetry:dev-1"));
  EXPECT_TRUE(outbox.retry.contains("job-status:dev-1:j"));
}

TEST_F(OutboxTest, ConcurrentQueueCallsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(queue_cloud_outbox_entry(path(), job_status("d", std::to_string(t) + "-" + std::to_string(i)), 96));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load().entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace velk::daemon::outbox
