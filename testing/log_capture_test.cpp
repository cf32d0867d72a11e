#include "testing/log_capture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/secret_scan.h"

namespace velk::testing {
namespace {

namespace log = daemon::foundation::log;

TEST(LogCaptureTest, CollectsLinesWhileAlive) {
  log::info("before capture");
  std::vector<std::string> lines;
  {
    LogCapture capture;
    log::info("recorded one runtime health snapshot", {{"overall", "Healthy"}});
    log::warn("second line");
    EXPECT_TRUE(capture.contains("overall=Healthy"));
    EXPECT_FALSE(capture.contains("before capture"));
    EXPECT_EQ(capture.count("line"), 1u);
    lines = capture.lines();
    ASSERT_EQ(capture.entries().size(), 2u);
    EXPECT_EQ(capture.entries()[1].level, log::Level::Warn);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  ASSERT_EQ(lines.size(), 2u);
  log::info("after capture");  // the observer is gone: must not touch the destroyed capture
}

TEST(SecretScanTest, PassesWhenNoPlantedSecretAppears) {
  EXPECT_TRUE(secrets_absent("INFO synced device_id=dev-1\n", {{"access key", "AKIA-planted-123456"}, {"token", "claim-xyz"}}));
  assert_no_secrets("nothing here", {"AKIA-planted-123456"});
}

TEST(SecretScanTest, NamesTheLeakedSecretWithoutPrintingIt) {
  const std::string key = "AKIA-planted-1234567890";
  const std::string token = "claim-token-abcdefghijk";
  std::string output = "line one\nWARN cloud call failed key=" + key + " token=" + token + "\nagain " + key + "\n";
  auto result = secrets_absent(output, {{"access key", key}, {"claim token", token}, {"credential", "cred-unused-000000"}});
  ASSERT_FALSE(result);
  std::string message = result.message();
  EXPECT_NE(message.find("'access key' (23 chars, starts \"AK...\") leaked 2 time(s); first on line 2"), std::string::npos)
      << message;
  EXPECT_NE(message.find("'claim token'"), std::string::npos) << message;
  EXPECT_EQ(message.find("'credential'"), std::string::npos) << message;
  EXPECT_NE(message.find("key=<access key> token=<claim token>"), std::string::npos) << message;
  EXPECT_EQ(message.find(key), std::string::npos) << "the report must not repeat the secret";
  EXPECT_EQ(message.find(token), std::string::npos) << "the report must not repeat the secret";
}

TEST(SecretScanTest, EmptySecretIsReportedAsAMistake) {
  EXPECT_FALSE(secrets_absent("anything", {{"credential", ""}}));
}

TEST(SecretScanTest, AssertHelperFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(assert_no_secrets("Authorization: Bearer sk-live-0123456789abcdef", {{"api key", "sk-live-0123456789abcdef"}}),
                          "'api key'");
}

}  // namespace
}  // namespace velk::testing
