#include "daemon/outbox/outbox.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace json = common::json;

constexpr std::uint64_t kNow = 1700000000;

telemetry::DeviceTelemetryIngestRequest telemetry_request(std::string health = "warning") {
  telemetry::DeviceTelemetryIngestRequest r;
  r.cpu_percent = 12;
  r.memory_percent = 34;
  r.disk_percent = 56;
  r.temperature_celsius = 41;
  r.health = std::move(health);
  return r;
}

CloudOutboxEntry telemetry(std::string device, std::uint64_t at = kNow) {
  return outbox_entry::Telemetry{at, std::move(device), telemetry_request()};
}

CloudOutboxEntry job_status(std::string device, std::string job, std::uint64_t at = kNow) {
  return outbox_entry::JobStatus{at, std::move(device), std::move(job), {"failed", 100, "Restart failed", "sess-1"}};
}

CloudOutboxEntry bundle(std::string device, std::optional<std::string> job, std::uint64_t at = kNow) {
  return outbox_entry::SupportBundle{at, std::move(device), {std::move(job), std::nullopt, "application/json", "{\"a\":1}"}};
}

CloudOutboxEntry chunk(std::string device, std::string turn, std::int32_t sequence, std::uint64_t at = kNow) {
  return outbox_entry::GatewayTurnChunk{at, std::move(device), std::move(turn), {"", sequence, true}};
}

CloudOutboxEntry completion(std::string device, std::string turn, std::uint64_t at = kNow) {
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

  TempDir dir_;
  foundation::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  foundation::ScopedClock use_clock_{clock_};
};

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

TEST_F(OutboxTest, LoadingDropsOrphanRecordsAndSavingKeepsWhatItDoesNotKnow) {
  dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [], "retry": {
    "telemetry:gone": {"attempts": 3, "nextAttemptUnix": 5, "lastAttemptUnix": 4, "lastError": null}}, "extra": 1})");
  const CloudOutbox outbox = load();
  EXPECT_EQ(outbox.version, 1);
  EXPECT_TRUE(outbox.retry.empty());
  EXPECT_NE(testing::read_file(path()).find("telemetry:gone"), std::string::npos);  // not rewritten by a load
  ASSERT_TRUE(save_cloud_outbox(path(), outbox));
  EXPECT_EQ(testing::read_file(path()),
            "{\n  \"version\": 1,\n  \"entries\": [],\n  \"retry\": {},\n  \"extra\": 1\n}");
}

// Keys a later build wrote into a file of this version, at every level, outlive every change.
TEST_F(OutboxTest, KeysItDoesNotKnowAreKeptThroughEveryChange) {
  foundation::forget_state_writes();
  dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "later": {"a": [1, 2]}, "entries": [
    {"kind": "job-status", "priority": 5, "queued_at_unix": 1, "device_id": "dev-1", "job_id": "job-1",
     "request": {"state": "failed", "progressPercent": 100, "summary": "s", "detail": {"step": 2}}},
    {"kind": "gateway-turn-complete", "queued_at_unix": 1, "device_id": "dev-1", "turn_id": "t",
     "request": {"content": "c", "isFinal": true, "tokens": 7,
                 "generatedFiles": [{"path": "a.txt", "mode": "0644"}]}}],
    "retry": {"job-status:dev-1:job-1": {"attempts": 1, "nextAttemptUnix": 5, "lastAttemptUnix": 4,
                                         "lastError": null, "reason": "refused"}}})");
  LogCapture logs;
  EXPECT_EQ(queue(telemetry("dev-1")), 3u);
  EXPECT_EQ(clear_queued_telemetry_outbox_entry(path(), "dev-1").value(), 2u);
  const auto written = json::parse_value(testing::read_file(path())).value();
  EXPECT_EQ(written.at("later"), json::parse_value(R"({"a": [1, 2]})").value());
  EXPECT_EQ(written.at("entries").at(0).at("priority"), 5);
  EXPECT_EQ(written.at("entries").at(0).at("request").at("detail"), json::parse_value(R"({"step": 2})").value());
  EXPECT_EQ(written.at("entries").at(1).at("request").at("tokens"), 7);
  EXPECT_EQ(written.at("entries").at(1).at("request").at("generatedFiles").at(0).at("mode"), "0644");
  EXPECT_EQ(written.at("retry").at("job-status:dev-1:job-1").at("reason"), "refused");
  EXPECT_EQ(written.at("version"), 1);
  EXPECT_FALSE(logs.contains("does not know"));
}

// A file a later build wrote is never rewritten: it is read as far as this build can (not at all
// where it cannot, and then not moved aside either), said once, and what is queued meanwhile is
// held in memory, where every load and the replay see it.
TEST_F(OutboxTest, ALaterVersionIsKeptAsItIsAndWhatIsQueuedIsHeld) {
  struct Case {
    const char* name;
    std::string file;
    std::size_t readable;
  };
  const std::vector<Case> cases = {
      {"readable", R"({"version": 2, "entries": [
        {"kind": "job-status", "queued_at_unix": 1, "device_id": "dev-1", "job_id": "job-1", "priority": 5,
         "request": {"state": "failed", "progressPercent": 100, "summary": "s"}}], "retry": {}, "later": 1})", 1},
      {"unreadable here", R"({"version": 2, "entries": [{"kind": "mail", "to": "x"}], "retry": {}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    dir_.write("runtime/cloud-outbox.json", c.file);
    LogCapture logs;
    EXPECT_EQ(load().entries.size(), c.readable);
    EXPECT_EQ(queue(telemetry("dev-1")), c.readable + 1);
    EXPECT_EQ(queue(job_status("dev-1", "job-2")), c.readable + 2);
    EXPECT_EQ(clear_queued_telemetry_outbox_entry(path(), "dev-1").value(), c.readable + 1);
    const CloudOutbox held = load();
    ASSERT_EQ(held.entries.size(), c.readable + 1);
    EXPECT_EQ(std::get<outbox_entry::JobStatus>(held.entries.back()).job_id, "job-2");
    EXPECT_EQ(testing::read_file(path()), c.file);
    EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
    EXPECT_EQ(logs.count("cloud-outbox.json is of version 2, which this build does not know; kept as it is"), 1u)
        << logs.text();
    EXPECT_EQ(logs.count("moved it aside"), 0u);
    std::filesystem::remove(path());
  }
  foundation::forget_state_writes();
}

TEST_F(OutboxTest, EntryReaderRules) {
  // "kind" anywhere, unknown keys kept (inside the request too), retry absent or null.
  dir_.write("runtime/cloud-outbox.json", R"({"entries": [
    {"request": {"content": "x", "sequence": 3, "isFinal": false, "later": 1}, "turn_id": "t", "job_id": 5,
     "device_id": "d", "queued_at_unix": 9, "kind": "gateway-turn-chunk"},
    {"kind": "gateway-turn-complete", "queued_at_unix": 1, "device_id": "d", "turn_id": "t",
     "request": {"content": "c", "isFinal": true, "ondrelRunId": null}},
    {"kind": "job-status", "queued_at_unix": 1, "device_id": "d", "job_id": "j",
     "request": {"state": "succeeded", "progressPercent": 100, "summary": "ok", "ondrelSessionId": null}},
    {"kind": "support-bundle", "queued_at_unix": 1, "device_id": "d", "request": {"artifactJson": "{}"}}
  ], "retry": null, "version": 1})");
  const CloudOutbox outbox = load();
  ASSERT_EQ(outbox.entries.size(), 4u);
  EXPECT_EQ(outbox.entries[0], (CloudOutboxEntry{outbox_entry::GatewayTurnChunk{
                                   9, "d", "t", {"x", 3, false, json::parse_value(R"({"later": 1})").value()}}}));
  const auto& done = std::get<outbox_entry::GatewayTurnComplete>(outbox.entries[1]);
  EXPECT_TRUE(done.request.generated_files.empty());
  EXPECT_TRUE(done.request.approval_choices.empty());
  EXPECT_FALSE(done.request.ondrel_run_id);
  EXPECT_FALSE(std::get<outbox_entry::JobStatus>(outbox.entries[2]).request.ondrel_session_id);
  EXPECT_EQ(std::get<outbox_entry::SupportBundle>(outbox.entries[3]).request,
            (reports::SupportBundleIngestRequest{std::nullopt, std::nullopt, std::nullopt, "{}"}));
  ASSERT_TRUE(save_cloud_outbox(path(), outbox));
  const std::string saved = testing::read_file(path());
  EXPECT_NE(saved.find("\"later\": 1"), std::string::npos);  // kept for the build that wrote it
  EXPECT_EQ(saved.find("ondrelRunId"), std::string::npos);
  EXPECT_EQ(saved.find("job_id\": 5"), std::string::npos);
}

TEST(OutboxReaderTest, RejectedFilesNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> table{
      {R"({"version": 1})", "missing field `entries` at line 1 column 14"},
      {R"({"entries": []})", "missing field `version` at line 1 column 15"},
      {R"({"version": 70000, "entries": []})", "invalid value: integer `70000`, expected u16 at line 1 column 17"},
      {R"({"version": 1, "entries": []} x)", "trailing characters at line 1 column 31"},
      {R"({"version": 1, "version": 1, "entries": []})", "duplicate field `version` at line 1 column 24"},
      {R"({"version": 1, "entries": [{"queued_at_unix": 1}]})", "missing field `kind` at line 1 column 48"},
      {"{\"version\": 1, \"entries\": [\n  {\"kind\": \"mail\"}]}",
       "unknown variant `mail`, expected one of `telemetry`, `job-status`, `support-bundle`, `gateway-turn-chunk`, "
       "`gateway-turn-complete` at line 2 column 17"},
      {R"({"version": 1, "entries": [{"kind": "telemetry", "kind": "telemetry"}]})",
       "duplicate field `kind` at line 1 column 55"},
      {R"({"version": 1, "entries": [{"kind": "job-status", "queued_at_unix": 1, "device_id": "d", "request": {}}]})",
       "missing field `job_id` at line 1 column 103"},
      {"{\"version\": 1, \"entries\": [{\"kind\": \"gateway-turn-chunk\", \"queued_at_unix\": 1, \"device_id\": \"d\",\n"
       "  \"turn_id\": \"t\", \"request\": {\"content\": \"x\", \"isFinal\": true}}]}",
       "missing field `sequence` at line 2 column 62"},
      {"{\"version\": 1, \"entries\": [{\"kind\": \"gateway-turn-complete\", \"queued_at_unix\": 1, \"device_id\": "
       "\"d\", \"turn_id\": \"t\", \"request\": {\"content\": \"x\"}}]}",
       "missing field `isFinal`"},
      {R"({"version": 1, "entries": [{"kind": "telemetry", "queued_at_unix": -1, "device_id": "d", "request": {}}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 69"},
      {"{\"version\": 1, \"entries\": [{\"kind\": \"job-status\", \"queued_at_unix\": 1, \"device_id\": \"d\", "
       "\"job_id\": \"j\", \"request\": {\"state\": \"s\", \"state\": \"t\"}}]}",
       "duplicate field `state`"},
      {"{\"version\": 1, \"entries\": [{\"kind\": \"job-status\", \"queued_at_unix\": 1, \"device_id\": \"d\", "
       "\"job_id\": \"j\", \"request\": \"text\"}]}",
       "expected struct DeviceJobUpdateRequest"},
      {"{\"version\": 1, \"entries\": [{\"kind\": \"support-bundle\", \"queued_at_unix\": 1, \"device_id\": \"d\", "
       "\"request\": {\"jobId\": 1, \"artifactJson\": \"{}\"}}]}",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : table) {
    const auto parsed = parse_cloud_outbox(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().text.find(error), std::string::npos) << parsed.error().text;
  }
}

TEST_F(OutboxTest, UnreadableFileIsMovedAsideAndAFreshOutboxIsUsed) {
  const std::string secret_text = "planted-secret-value-0042";
  dir_.write("runtime/cloud-outbox.json.corrupt", "older");
  dir_.write("runtime/cloud-outbox.json",
             R"({"version": 1, "entries": [{"kind": ")" + secret_text + R"(", "device_id": "d"}]})");
  LogCapture logs;
  EXPECT_EQ(queue(telemetry("dev-1")), 1u);
  EXPECT_EQ(load().entries.size(), 1u);
  EXPECT_NE(testing::read_file(corrupt_path()).find(secret_text), std::string::npos);  // replaced the older one
  ASSERT_EQ(logs.count("cloud-outbox.json is unreadable; moved it aside and started a fresh outbox"), 1u);
  EXPECT_TRUE(logs.contains("unknown variant `<redacted>`"));
  EXPECT_FALSE(logs.contains(secret_text));

  // A quoted value in a type error is not repeated either.
  dir_.write("runtime/cloud-outbox.json", R"({"version": ")" + secret_text + R"(", "entries": []})");
  EXPECT_TRUE(load().entries.empty());
  EXPECT_TRUE(logs.contains("invalid type: string \\\"<redacted>\\\"") || logs.contains("string \"<redacted>\""));
  EXPECT_FALSE(logs.contains(secret_text));

  // Bytes that are not UTF-8 count as unreadable content too.
  dir_.write("runtime/cloud-outbox.json", "{\"version\": 1, \"entries\": [\xff]}");
  EXPECT_TRUE(load().entries.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(logs.count("moved it aside"), 3u);
}

// A path that is no file at all is moved aside as an unreadable file is, and queueing goes on.
TEST_F(OutboxTest, APathThatIsNoRegularFileIsMovedAsideLikeAnUnreadableOne) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"folder", [](const auto& p) { std::filesystem::create_directories(p / "inside"); }},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::forget_state_writes();
    std::filesystem::create_directories(path().parent_path());
    std::filesystem::remove_all(corrupt_path());
    c.make(path());
    LogCapture logs;
    EXPECT_EQ(queue(telemetry("dev-1")), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path())));
    EXPECT_EQ(load().entries.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(corrupt_path())));
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(corrupt_path())));
    EXPECT_EQ(logs.count("cloud-outbox.json is unreadable; moved it aside and started a fresh outbox"), 1u)
        << logs.text();
    std::filesystem::remove(path());
  }
}

// An unreadable outbox that cannot be moved aside (as on a read-only disk; here a folder holds the
// place it would go) stops no queueing: what is queued is held in memory, the fault is said once,
// and the first write the disk takes moves the file aside before it writes, never over it.
TEST_F(OutboxTest, AnUnreadableOutboxThatCannotBeMovedAsideHoldsWhatIsQueued) {
  foundation::forget_state_writes();
  dir_.write("runtime/cloud-outbox.json", "{ not an outbox");
  std::filesystem::create_directories(corrupt_path() / "inside");
  LogCapture logs;
  EXPECT_NE(cloud_outbox_support_summary(path()).at("note").get<std::string>().find("held in memory"),
            std::string::npos);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue(job_status("dev-1", "job-" + std::to_string(i))), i + 1u);
  EXPECT_EQ(load().entries.size(), 5u);
  EXPECT_EQ(testing::read_file(path()), "{ not an outbox");
  EXPECT_EQ(logs.count("cloud-outbox.json is unreadable and could not be moved aside"), 1u) << logs.text();
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  EXPECT_EQ(cloud_outbox_support_summary(path()).at("pendingEntryCount"), 5);

  std::filesystem::remove_all(corrupt_path());
  clock_.advance(std::chrono::seconds(foundation::kStateWriteRetryCap));
  EXPECT_EQ(foundation::retry_held_state_writes(), 1u);
  EXPECT_EQ(testing::read_file(corrupt_path()), "{ not an outbox");
  auto written = parse_cloud_outbox(testing::read_file(path()));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->entries.size(), 5u);
  foundation::forget_state_writes();
}

TEST_F(OutboxTest, AnUnknownKindIsNeverRepeatedWhateverItHolds) {
  // Backticks and quotes inside the unknown name must not end its redaction early.
  const std::string secret_text = "planted-secret-value-0077";
  for (const std::string& kind : {"pre`" + secret_text, "a`, b\\\"" + secret_text + "\\\" `x", "`, expected " + secret_text}) {
    SCOPED_TRACE(kind);
    dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": ")" + kind + R"("}]})");
    LogCapture logs;
    EXPECT_TRUE(load().entries.empty());
    EXPECT_EQ(logs.count("moved it aside"), 1u);
    EXPECT_TRUE(logs.contains("unknown variant `<redacted>`, expected one of `telemetry`, `job-status`"))
        << logs.text();
    EXPECT_FALSE(logs.contains(secret_text)) << logs.text();
    EXPECT_FALSE(logs.contains("pre`")) << logs.text();
  }
}

// A disk that refuses the outbox: what is queued is held in memory, every load of this process
// sees it, the refusal is said once, and the file is written once the disk takes it.
TEST_F(OutboxTest, ARefusedSaveIsHeldReadBackAndWrittenLater) {
  foundation::forget_state_writes();
  dir_.write("blocker", "a file where the runtime folder should be");
  const std::filesystem::path blocked = dir_ / "blocker" / "cloud-outbox.json";
  LogCapture logs;
  ASSERT_EQ(queue_cloud_outbox_entry(blocked, telemetry("dev-1"), 96).value(), 1u);
  ASSERT_EQ(queue_cloud_outbox_entry(blocked, job_status("dev-1", "job-1"), 96).value(), 2u);
  EXPECT_EQ(load_cloud_outbox(blocked).value().entries.size(), 2u);
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  EXPECT_EQ(testing::read_file(dir_ / "blocker"), "a file where the runtime folder should be");

  // Removing an entry while refused: gone for every load, so a replay never sends it again.
  ASSERT_EQ(clear_queued_telemetry_outbox_entry(blocked, "dev-1").value(), 1u);
  EXPECT_EQ(load_cloud_outbox(blocked).value().entries.size(), 1u);

  std::filesystem::remove(dir_ / "blocker");
  clock_.advance(foundation::kStateWriteFirstRetry);
  EXPECT_EQ(foundation::retry_held_state_writes(), 1u);
  EXPECT_EQ(foundation::held_state_text(blocked), std::nullopt);
  const auto written = parse_cloud_outbox(testing::read_file(blocked));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->entries.size(), 1u);
  EXPECT_EQ(cloud_outbox_entry_key(written->entries[0]), "job-status:dev-1:job-1");
  EXPECT_TRUE(logs.contains("state file written again"));
}

TEST_F(OutboxTest, FileThatCannotBeOpenedIsLeftAlone) {
  // A link to itself: opening it fails with an OS error that says nothing of what the file holds
  // (a folder there is no file at all, and is moved aside).
  std::filesystem::create_directories(path().parent_path());
  std::filesystem::create_symlink(path().filename(), path());
  LogCapture logs;
  const auto count = queue_cloud_outbox_entry(path(), telemetry("dev-1"), 96);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_FALSE(std::filesystem::exists(corrupt_path()));
  EXPECT_FALSE(logs.contains("moved it aside"));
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

TEST_F(OutboxTest, SupportSummaryCases) {
  json::Value summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(json::dump_compact(summary),
            R"({"newestQueuedAtUnix":null,"newestRetryNotBeforeUnix":null,"note":"Cloud replay outbox has not been )"
            R"(written yet.","oldestQueuedAtUnix":null,"oldestRetryNotBeforeUnix":null,"path":")" +
                path().string() + R"(","pendingEntryCount":0,"pendingKinds":[],"present":false,"retryingEntryCount":0})");

  ASSERT_TRUE(save_cloud_outbox(path(), CloudOutbox{}));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], true);
  EXPECT_EQ(summary["note"], "Cloud replay outbox is empty.");

  queue(chunk("d", "t", 0, kNow - 100));
  clock_.advance(std::chrono::seconds(10));
  queue(telemetry("d", kNow - 50));
  queue(job_status("d", "j", kNow - 70));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["pendingEntryCount"], 3);
  EXPECT_EQ(json::dump_compact(summary["pendingKinds"]), R"(["gateway-turn-chunk","job-status","telemetry"])");
  EXPECT_EQ(summary["oldestQueuedAtUnix"], kNow - 100);
  EXPECT_EQ(summary["newestQueuedAtUnix"], kNow - 50);
  EXPECT_EQ(summary["retryingEntryCount"], 3);
  EXPECT_EQ(summary["oldestRetryNotBeforeUnix"], kNow + 30);
  EXPECT_EQ(summary["newestRetryNotBeforeUnix"], kNow + 40);
  EXPECT_TRUE(summary["note"].is_null());

  // Records due in the past are not counted.
  clock_.advance(std::chrono::seconds(35));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["retryingEntryCount"], 0);
  EXPECT_TRUE(summary["oldestRetryNotBeforeUnix"].is_null());
  EXPECT_EQ(summary["pendingEntryCount"], 3);
}

TEST_F(OutboxTest, SupportSummaryReportsAnOutboxMovedAside) {
  dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": "mail"}]})");
  json::Value summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], true);
  EXPECT_EQ(summary["pendingEntryCount"], 0);
  EXPECT_EQ(summary["note"],
            "Unable to read cloud replay outbox: JSON error: unknown variant `<redacted>`, expected one of "
            "`telemetry`, `job-status`, `support-bundle`, `gateway-turn-chunk`, `gateway-turn-complete` at line 1 "
            "column 42; moved it aside to " + corrupt_path().string() + " and started a fresh outbox.");
  EXPECT_TRUE(std::filesystem::exists(corrupt_path()));

  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["present"], false);
  EXPECT_EQ(summary["note"], "Cloud replay outbox has not been written yet. An unreadable earlier outbox was moved "
                             "aside to " + corrupt_path().string() + ".");
  queue(telemetry("d"));
  summary = cloud_outbox_support_summary(path());
  EXPECT_EQ(summary["note"], "An unreadable earlier outbox was moved aside to " + corrupt_path().string() + ".");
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
