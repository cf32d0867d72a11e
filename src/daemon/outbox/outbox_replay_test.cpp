#include "daemon/outbox/outbox_replay.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/outbox/outbox.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::outbox {
namespace {

using testing::FakeCloud;
using testing::FakeCloudRequest;
using testing::FakeCloudResponse;
using testing::LogCapture;

constexpr std::uint64_t kReplayNow = 1800000000;
using velk::testing::kTelemetryRoute;
constexpr std::string_view kJobRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";
constexpr std::string_view kBundleRoute = "POST /api/v1/devices/{}/support-bundles/ingest";
constexpr std::string_view kChunkRoute = "POST /api/v1/devices/{}/gateway-turns/{}/chunks";
constexpr std::string_view kCompleteRoute = "POST /api/v1/devices/{}/gateway-turns/{}/complete";

CloudOutboxEntry telemetry_entry(std::string device) {
  telemetry::DeviceTelemetryIngestRequest report;
  report.health = "healthy";
  return outbox_entry::Telemetry{kReplayNow - 100, std::move(device), report};
}
CloudOutboxEntry job_status_entry(std::string job) {
  return outbox_entry::JobStatus{kReplayNow - 90, "dev-1", std::move(job), {"succeeded", 100, "Restarted", std::nullopt}};
}
CloudOutboxEntry bundle_entry(std::optional<std::string> job) {
  return outbox_entry::SupportBundle{kReplayNow - 80, "dev-1", {std::move(job), "b.json", "application/json", "{}"}};
}
CloudOutboxEntry chunk_entry(std::string turn, std::int32_t sequence) {
  return outbox_entry::GatewayTurnChunk{kReplayNow - 70, "dev-1", std::move(turn), {"text", sequence, false}};
}
CloudOutboxEntry completion_entry(std::string turn) {
  return outbox_entry::GatewayTurnComplete{
      kReplayNow - 60, "dev-1", std::move(turn), {"done", true, {}, std::nullopt, std::nullopt, {}}};
}

class OutboxReplayTest : public ::testing::Test {
 protected:
  OutboxReplayTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.bridge_state_path = dir_ / "runtime/cloud-bridge-state.json";
    config_.outbox_path = dir_ / "runtime/cloud-outbox.json";
    config_.request_timeout = std::chrono::seconds(5);
    state_.device_id = "dev-1";
    state_.device_credential = credential_;
    state_.last_error = "older failure";
  }
  ~OutboxReplayTest() override {
    foundation::log::set_filter("info");
    testing::assert_no_secrets(logs_.text(), {{"credential", credential_}});
  }

  void plant(const std::vector<CloudOutboxEntry>& entries, std::map<std::string, CloudOutboxRetryState> retry = {}) {
    CloudOutbox outbox;
    outbox.entries = entries;
    outbox.retry = std::move(retry);
    ASSERT_TRUE(save_cloud_outbox(config_.outbox_path, outbox));
  }
  CloudOutbox on_disk() {
    auto outbox = load_cloud_outbox(config_.outbox_path);
    EXPECT_TRUE(outbox);
    return outbox ? *outbox : CloudOutbox{};
  }
  std::string url(std::string_view path) const { return cloud_.base_url() + std::string(path); }

  testing::TempDir dir_;
  FakeCloud cloud_;
  LogCapture logs_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
  cloud::CloudBridgeState state_;
  foundation::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kReplayNow}}};
  foundation::ScopedClock use_clock_{clock_};
};

TEST_F(OutboxReplayTest, MissingOutboxSendsNothingAndWritesNothing) {
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_.outbox_path));
  EXPECT_EQ(state_.last_error, "older failure");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(OutboxReplayTest, EntryNotYetDueWaitsAndTheFileStaysAsItWas) {
  plant({telemetry_entry("dev-1")}, {{"telemetry:dev-1", {1, kReplayNow + 10, kReplayNow - 20, "Queued after cloud write failure."}}});
  const auto before = std::filesystem::last_write_time(config_.outbox_path);
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 1u);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(state_.last_error);
  EXPECT_EQ(std::filesystem::last_write_time(config_.outbox_path), before);
}

TEST_F(OutboxReplayTest, EveryKindIsDeliveredInQueueOrder) {
  foundation::log::set_filter("debug");
  plant({telemetry_entry("dev-9"), job_status_entry("job-1"), bundle_entry("job-2"), chunk_entry("turn-1", 4), completion_entry("turn-1")},
        {{"job-status:dev-1:job-1", {3, kReplayNow, kReplayNow - 60, "x"}}});
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 0u);

  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The entry's own device id, with the bridge state's credential.
  EXPECT_EQ(requests[0].path, "/api/v1/devices/dev-9/telemetry");
  EXPECT_EQ(requests[0].header("X-Velk-Device-Credential"), credential_);
  EXPECT_EQ(requests[1].path, "/api/v1/devices/dev-1/jobs/job-1/device-status");
  EXPECT_EQ(requests[1].body, R"({"state":"succeeded","progressPercent":100,"summary":"Restarted"})");
  EXPECT_EQ(requests[2].path, "/api/v1/devices/dev-1/support-bundles/ingest");
  EXPECT_EQ(requests[2].body,
            R"({"jobId":"job-2","fileName":"b.json","contentType":"application/json","artifactJson":"{}"})");
  EXPECT_EQ(requests[3].path, "/api/v1/devices/dev-1/gateway-turns/turn-1/chunks");
  EXPECT_EQ(requests[3].body, R"({"content":"text","sequence":4,"isFinal":false})");
  EXPECT_EQ(requests[4].path, "/api/v1/devices/dev-1/gateway-turns/turn-1/complete");
  for (const auto& r : requests) EXPECT_EQ(r.signature_valid, std::optional<bool>(true)) << r.path;

  const CloudOutbox left = on_disk();
  EXPECT_TRUE(left.entries.empty());
  EXPECT_TRUE(left.retry.empty());
  EXPECT_FALSE(state_.last_error);
  EXPECT_EQ(state_.last_telemetry_accepted_unix, kReplayNow);

  EXPECT_TRUE(logs_.contains("Replaying cloud outbox entry outbox_entry_key=telemetry:dev-9 "
                             "outbox_entry_kind=telemetry pending_entries=5"));
  EXPECT_TRUE(logs_.contains("Cloud outbox replay succeeded outbox_entry_key=telemetry:dev-9 "
                             "outbox_entry_kind=telemetry pending_entries=4"));
  EXPECT_TRUE(logs_.contains("Cloud outbox replay succeeded outbox_entry_key=gateway-turn-complete:dev-1:turn-1 "
                             "outbox_entry_kind=gateway-turn-complete pending_entries=0"));
  EXPECT_EQ(logs_.count("Replaying cloud outbox entry"), 5u);
}

TEST_F(OutboxReplayTest, FirstFailureEndsTheCallWithALongerBackoff) {
  plant({telemetry_entry("dev-1"), job_status_entry("job-7"), chunk_entry("turn-3", 1)},
        {{"job-status:dev-1:job-7", {1, kReplayNow - 5, kReplayNow - 35, "Queued after cloud write failure."}}});
  cloud_.script(std::string(kJobRoute), FakeCloudResponse::json(500, R"({"error":"boom"})"));

  const auto result = flush_cloud_outbox(config_, state_);
  ASSERT_FALSE(result);
  const std::string request_error =
      "cloud request to " + url("/api/v1/devices/dev-1/jobs/job-7/device-status") + R"( returned HTTP 500: {"error":"boom"})";
  EXPECT_EQ(result.error().to_string(), "cloud outbox replay failed; retrying in 60s: " + request_error);

  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kJobRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kChunkRoute), 0u);

  const CloudOutbox left = on_disk();
  ASSERT_EQ(left.entries.size(), 2u);
  EXPECT_EQ(left.entries[0], job_status_entry("job-7"));
  EXPECT_EQ(left.entries[1], chunk_entry("turn-3", 1));
  ASSERT_EQ(left.retry.size(), 1u);
  EXPECT_EQ(left.retry.at("job-status:dev-1:job-7"), (CloudOutboxRetryState{2, kReplayNow + 60, kReplayNow, request_error}));
  EXPECT_EQ(state_.last_error, "older failure");  // the sync cycle records the error, not the replay
  EXPECT_TRUE(logs_.contains("Cloud outbox replay failed outbox_entry_kind=job-status attempts=2 backoff_seconds=60 "
                             "detail=" + request_error));
}

TEST_F(OutboxReplayTest, StoredErrorIsCutAndRedactedButTheReturnedOneIsWhole) {
  const std::string body = R"({"error":"bad token )" + std::string(300, 'z') + R"("})";
  plant({completion_entry("turn-1")}, {{"gateway-turn-complete:dev-1:turn-1", {5, kReplayNow, kReplayNow - 480, std::nullopt}}});
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(404, body));
  const auto result = flush_cloud_outbox(config_, state_);
  ASSERT_FALSE(result);
  const std::string whole = "cloud request to " + url("/api/v1/devices/dev-1/gateway-turns/turn-1/complete") +
                            " returned HTTP 404: " + body.substr(0, 160) + "...";
  EXPECT_EQ(result.error().to_string(), "cloud outbox replay failed; retrying in 960s: " + whole);
  EXPECT_EQ(on_disk().retry.at("gateway-turn-complete:dev-1:turn-1"),
            (CloudOutboxRetryState{6, kReplayNow + 960, kReplayNow, "<redacted>"}));
  EXPECT_TRUE(logs_.contains("detail=<redacted>"));

  // Still refused on the next due call: the back-off keeps growing, the entry stays.
  clock_.advance(std::chrono::seconds(960));
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(404, "{}"));
  ASSERT_FALSE(flush_cloud_outbox(config_, state_));
  EXPECT_EQ(on_disk().retry.at("gateway-turn-complete:dev-1:turn-1").attempts, 7u);
  EXPECT_EQ(on_disk().retry.at("gateway-turn-complete:dev-1:turn-1").next_attempt_unix, kReplayNow + 960 + 1800);
  EXPECT_EQ(on_disk().entries.size(), 1u);
}

TEST_F(OutboxReplayTest, EntryThatIsNotDueDoesNotHoldBackTheOnesBehindIt) {
  plant({telemetry_entry("dev-1"), chunk_entry("turn-1", 0)},
        {{"telemetry:dev-1", {2, kReplayNow + 50, kReplayNow - 10, "Queued after cloud write failure."}}});
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  EXPECT_EQ(cloud_.request_count(kChunkRoute), 1u);
  const CloudOutbox left = on_disk();
  ASSERT_EQ(left.entries.size(), 1u);
  EXPECT_EQ(left.retry.at("telemetry:dev-1").attempts, 2u);
}

TEST_F(OutboxReplayTest, BundlesSharingAKeyAreBothSentOnceTheFirstTakesTheRecord) {
  plant({bundle_entry(std::nullopt), bundle_entry("")}, {{"support-bundle:dev-1:", {2, kReplayNow + 100, kReplayNow, std::nullopt}}});
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 2u);  // the shared record is not due
  clock_.advance(std::chrono::seconds(100));
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 0u);
  EXPECT_EQ(cloud_.request_count(kBundleRoute), 2u);
}

TEST_F(OutboxReplayTest, BlankAcceptedTimeLeavesNoAcceptedTelemetryTime) {
  state_.last_telemetry_accepted_unix = 5;
  plant({telemetry_entry("dev-1")});
  cloud_.script(std::string(kTelemetryRoute),
                FakeCloudResponse::json(200, R"({"deviceId":"dev-1","acceptedAtIso":"  ","latestHealth":"healthy",)"
                                             R"("queuedJobCount":0,"queuedTurnCount":0})"));
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 0u);
  EXPECT_FALSE(state_.last_telemetry_accepted_unix);
}

TEST_F(OutboxReplayTest, UnreadableOutboxIsSetAsideInsteadOfFailingEveryCall) {
  dir_.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": "gateway-turn-chunk"}]})");
  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "runtime/cloud-outbox.json.corrupt"));
  EXPECT_TRUE(logs_.contains("missing field `queued_at_unix`"));
  ASSERT_TRUE(queue_cloud_outbox_entry(config_.outbox_path, chunk_entry("turn-1", 0), 96));
  EXPECT_EQ(on_disk().entries.size(), 1u);
}

// A write queued by another task while a send is in flight must survive the replay's save,
// also when it has the same key as the entry being sent.
TEST_F(OutboxReplayTest, WritesQueuedDuringASendAreKept) {
  plant({chunk_entry("turn-1", 1), telemetry_entry("dev-1")});
  std::atomic<int> chunk_posts{0};
  cloud_.on_request([&](const FakeCloudRequest& request) {
    if (request.route != kChunkRoute || chunk_posts++ != 0) return;
    // Runs before the fake answers, so the replay is waiting on this very request.
    ASSERT_TRUE(queue_cloud_outbox_entry(config_.outbox_path, chunk_entry("turn-1", 2), 96));
    ASSERT_TRUE(queue_cloud_outbox_entry(config_.outbox_path, job_status_entry("job-5"), 96));
  });
  cloud_.set_default(std::string(kChunkRoute), [] {
    FakeCloudResponse slow = FakeCloudResponse::empty(204);
    slow.delay_before_headers = std::chrono::milliseconds(200);
    return slow;
  }());

  EXPECT_EQ(flush_cloud_outbox(config_, state_).value(), 2u);
  const CloudOutbox left = on_disk();
  ASSERT_EQ(left.entries.size(), 2u);
  EXPECT_EQ(left.entries[0], chunk_entry("turn-1", 2));
  EXPECT_EQ(left.entries[1], job_status_entry("job-5"));
  // The newer chunk keeps the record its queue call gave it.
  EXPECT_EQ(left.retry.at("gateway-turn-chunk:dev-1:turn-1").attempts, 1u);
  EXPECT_EQ(left.retry.at("gateway-turn-chunk:dev-1:turn-1").next_attempt_unix, kReplayNow + 30);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_EQ(chunk_posts.load(), 1);
}

TEST_F(OutboxReplayTest, FailedSendDoesNotOverwriteTheRecordOfANewerWrite) {
  plant({chunk_entry("turn-1", 1)}, {{"gateway-turn-chunk:dev-1:turn-1", {3, kReplayNow - 1, kReplayNow - 121, std::nullopt}}});
  cloud_.on_request([&](const FakeCloudRequest& request) {
    if (request.route == kChunkRoute) {
      ASSERT_TRUE(queue_cloud_outbox_entry(config_.outbox_path, chunk_entry("turn-1", 2), 96));
    }
  });
  cloud_.set_default(std::string(kChunkRoute), FakeCloudResponse::json(503, "busy"));
  const auto result = flush_cloud_outbox(config_, state_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("retrying in 240s"), std::string::npos);
  const CloudOutbox left = on_disk();
  ASSERT_EQ(left.entries.size(), 1u);
  EXPECT_EQ(left.entries[0], chunk_entry("turn-1", 2));
  EXPECT_EQ(left.retry.at("gateway-turn-chunk:dev-1:turn-1"),
            (CloudOutboxRetryState{4, kReplayNow + 240, kReplayNow, "Queued after cloud write failure."}));
}

TEST_F(OutboxReplayTest, RejectedCredentialWithoutAnyRenewalKeepsTheEntry) {
  cloud_.revoke_credential(credential_);
  plant({job_status_entry("job-1")});
  const auto result = flush_cloud_outbox(config_, state_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("cloud outbox replay failed; retrying in 30s: "), std::string::npos);
  EXPECT_EQ(on_disk().entries.size(), 1u);
  EXPECT_EQ(on_disk().retry.at("job-status:dev-1:job-1").attempts, 1u);
}

}  // namespace
}  // namespace velk::daemon::outbox
