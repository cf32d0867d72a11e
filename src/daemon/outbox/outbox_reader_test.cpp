// Reading the outbox file: records without an entry are dropped, keys and versions this build does
// not know are kept as they are, and a file the reader rejects is named by its fault.
#include "daemon/outbox/outbox.h"

#include <gtest/gtest.h>

#include "daemon/foundation/state_writes.h"
#include "daemon/outbox/outbox_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using namespace test_support;
using testing::LogCapture;
namespace json = common::json;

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

}  // namespace
}  // namespace velk::daemon::outbox
