#include "daemon/reports/turn_records.h"

#include <gtest/gtest.h>

namespace velk::daemon::reports {
namespace {

namespace json = common::json;

TEST(TurnRecordsTest, ChunkAlwaysCarriesItsThreeKeys) {
  EXPECT_EQ(json::to_compact(StreamGatewayTurnChunkRequest{"", 0, false}),
            R"({"content":"","sequence":0,"isFinal":false})");
  EXPECT_EQ(json::to_compact(StreamGatewayTurnChunkRequest{"h\u00e9\n", -3, true}),
            "{\"content\":\"h\u00e9\\n\",\"sequence\":-3,\"isFinal\":true}");
}

TEST(TurnRecordsTest, CompletionLeavesOutEmptyListsAndAbsentValues) {
  CompleteGatewayTurnRequest done{"answer", true, {}, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(json::to_compact(done), R"({"content":"answer","isFinal":true})");
  EXPECT_EQ(json::to_pretty(done), "{\n  \"content\": \"answer\",\n  \"isFinal\": true\n}");

  done.generated_files = {{"p/a.txt", std::nullopt, std::nullopt}, {"p/b.png", "image/png", 12}};
  done.ondrel_run_id = "run-1";
  done.approval_prompt = "Allow?";
  done.approval_choices = {"once", "deny"};
  EXPECT_EQ(json::to_compact(done),
            R"({"content":"answer","isFinal":true,"generatedFiles":[{"path":"p/a.txt"},)"
            R"({"path":"p/b.png","contentType":"image/png","byteCount":12}],"ondrelRunId":"run-1",)"
            R"("approvalPrompt":"Allow?","approvalChoices":["once","deny"]})");
  const auto back = json::parse_record<CompleteGatewayTurnRequest>(json::to_pretty(done));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, done);
}

// Keys a later build wrote (the outbox stores these requests) are kept and written back after ours.
TEST(TurnRecordsTest, ReadingFillsDefaultsAndKeepsUnknownKeys) {
  const auto done = json::parse_record<CompleteGatewayTurnRequest>(
      R"({"isFinal":false,"content":"c","ondrelRunId":null,"approvalPrompt":null,"extra":[1]})");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, (CompleteGatewayTurnRequest{"c", false, {}, std::nullopt, std::nullopt, {},
                                               json::parse_value(R"({"extra":[1]})").value()}));
  EXPECT_EQ(json::to_compact(*done), R"({"content":"c","isFinal":false,"extra":[1]})");
}

TEST(TurnRecordsTest, RejectionsNameTheKeyOrTheRecord) {
  const std::vector<std::pair<std::string, std::string>> chunk_cases{
      {R"({"content":"x","isFinal":true})", "missing field `sequence`"},
      {R"({"content":"x","sequence":1,"sequence":2,"isFinal":true})", "duplicate field `sequence`"},
      {R"("x")", "expected struct StreamGatewayTurnChunkRequest"},
      // The array form reads the values in declared order.
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : chunk_cases) {
    const auto chunk = json::parse_record<StreamGatewayTurnChunkRequest>(text);
    ASSERT_FALSE(chunk) << text;
    EXPECT_NE(chunk.error().text.find(error), std::string::npos) << chunk.error().text;
  }
  const std::vector<std::pair<std::string, std::string>> completion_cases{
      {R"({"content":"x"})", "missing field `isFinal`"},
      {R"({"content":"x","isFinal":true,"generatedFiles":[{"contentType":"t"}]})", "missing field `path`"},
      {R"({"content":"x","isFinal":true,"generatedFiles":["a"]})", "expected struct CompleteGatewayTurnGeneratedFile"},
      {R"({"content":"x","isFinal":true,"generatedFiles":[{"path":"a","byteCount":-1}]})", "expected u64"},
      {R"(3)", "expected struct CompleteGatewayTurnRequest"},
  };
  for (const auto& [text, error] : completion_cases) {
    const auto done = json::parse_record<CompleteGatewayTurnRequest>(text);
    ASSERT_FALSE(done) << text;
    EXPECT_NE(done.error().text.find(error), std::string::npos) << done.error().text;
  }
}

}  // namespace
}  // namespace velk::daemon::reports
