#include "daemon/reports/job_records.h"

#include <gtest/gtest.h>

namespace velk::daemon::reports {
namespace {

namespace json = common::json;

constexpr std::string_view kJob =
    R"({"id":"job-1","deviceId":"dev-1","actionKind":"restart-service","state":"queued","progressPercent":0,)"
    R"("createdAtIso":"a","updatedAtIso":"b","summary":"s")";

TEST(JobRecordsTest, RemoteJobReadsWithOrWithoutPayload) {
  const auto bare = json::parse_record<CloudRemoteJob>(std::string(kJob) + "}");
  ASSERT_TRUE(bare) << bare.error().text;
  EXPECT_FALSE(bare->payload);
  const auto null_payload = json::parse_record<CloudRemoteJob>(std::string(kJob) + R"(,"payload":null,"x":1})");
  ASSERT_TRUE(null_payload);
  EXPECT_FALSE(null_payload->payload);
  const auto with_payload = json::parse_record<CloudRemoteJob>(std::string(kJob) + R"(,"payload":{"unit":"u"}})");
  ASSERT_TRUE(with_payload);
  EXPECT_EQ((*with_payload->payload)["unit"], "u");
}

TEST(JobRecordsTest, RemoteJobRejections) {
  const std::vector<std::pair<std::string, std::string>> table{
      {R"({"id":"j","deviceId":"d","actionKind":"k","state":"s","progressPercent":0,"createdAtIso":"a",)"
       R"("updatedAtIso":"b"})",
       "missing field `summary`"},
      {std::string(kJob) + R"(,"progressPercent":1})", "duplicate field `progressPercent`"},
      {R"({"id":"j","deviceId":"d","actionKind":"k","state":"s","progressPercent":1.5})", "expected i32"},
      {R"({"id":"j","deviceId":"d","actionKind":"k","state":"s","progressPercent":2147483648})", "expected i32"},
      {R"("job")", "expected struct CloudRemoteJob"},
  };
  for (const auto& [text, error] : table) {
    const auto job = json::parse_record<CloudRemoteJob>(text);
    ASSERT_FALSE(job) << text;
    EXPECT_NE(job.error().text.find(error), std::string::npos) << job.error().text;
  }
}

TEST(JobRecordsTest, JobUpdateHasThreeKeysOrFourWithTheSession) {
  DeviceJobUpdateRequest report{"succeeded", 100, "Restarted \"gw\"", std::nullopt};
  EXPECT_EQ(json::to_compact(report), R"({"state":"succeeded","progressPercent":100,"summary":"Restarted \"gw\""})");
  report.ondrel_session_id = "s-1";
  EXPECT_EQ(json::to_compact(report),
            R"({"state":"succeeded","progressPercent":100,"summary":"Restarted \"gw\"","ondrelSessionId":"s-1"})");
  EXPECT_EQ(json::to_pretty(report), "{\n  \"state\": \"succeeded\",\n  \"progressPercent\": 100,\n  \"summary\": "
                                     "\"Restarted \\\"gw\\\"\",\n  \"ondrelSessionId\": \"s-1\"\n}");

  const auto back = json::parse_record<DeviceJobUpdateRequest>(
      R"({"state":"failed","progressPercent":-5,"summary":"x","ondrelSessionId":null})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (DeviceJobUpdateRequest{"failed", -5, "x", std::nullopt}));
  EXPECT_FALSE(json::parse_record<DeviceJobUpdateRequest>(R"({"state":"failed","summary":"x"})"));
}

TEST(JobRecordsTest, SupportBundleWritesAbsentValuesAsNull) {
  const SupportBundleIngestRequest bundle{"job-1", std::nullopt, "application/json", R"({"a":[1]})"};
  EXPECT_EQ(json::to_compact(bundle),
            R"({"jobId":"job-1","fileName":null,"contentType":"application/json","artifactJson":"{\"a\":[1]}"})");
  const auto only_artifact = json::parse_record<SupportBundleIngestRequest>(R"({"artifactJson":"{}"})");
  ASSERT_TRUE(only_artifact);
  EXPECT_EQ(*only_artifact, (SupportBundleIngestRequest{std::nullopt, std::nullopt, std::nullopt, "{}"}));
  const auto missing = json::parse_record<SupportBundleIngestRequest>(R"({"jobId":"j"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("missing field `artifactJson`"), std::string::npos);
  // The artifact is a JSON text inside a string, never a nested object.
  EXPECT_FALSE(json::parse_record<SupportBundleIngestRequest>(R"({"artifactJson":{}})"));
}

}  // namespace
}  // namespace velk::daemon::reports
