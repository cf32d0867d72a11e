#include "daemon/gateway/cli_fallback_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/system_root.h"
#include "daemon/gateway/gateway_session_map.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::FakeCloudResponse;

constexpr std::string_view kSessionSyncRoute = "POST /api/v1/devices/{}/ondrel/sessions/sync";
const std::string kDirective = "System directive: This session is associated with one or more application tags.";
const std::string kMemory = "Explicitly save or update your memory with the thread's new requirements";
const std::string kHeader = "Associated application context:";

TEST(StripEchoedApplicationDirective, DropsTheDirectiveTheContextListAndStatusLines) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole directive block with a context list",
       kDirective + "\n" + kMemory + "\nTags: crm\nKeep notes.\n" + kHeader +
           "\n- [CRM] customer records\n[Billing\n  invoices]\nHere is your answer.",
       "Here is your answer."},
      {"status lines anywhere", "\u21BB Resumed session\nfirst\nTitle: chat\nuser messages, 3\nsecond\n"
                                "total messages: 9\nondrel -c 20250101_120000_abcdef",
       "first\nsecond"},
      {"directive without a context header swallows the rest", "before\n" + kDirective + "\nafter\nmore",
       "before"},
      {"directive first", kDirective + "\nanything", ""},
      {"context header without a directive", kHeader + "\n- [a] one\n[b] two\nkept line\n[not an entry now]",
       "kept line\n[not an entry now]"},
      {"an empty line ends the context list", kHeader + "\n- [a]\n\nnext", "next"},
      {"an empty line ends the directive", kMemory + " now\nhidden\n\nshown", "shown"},
      {"blank lines trimmed and runs kept to one", "\n \na  \t\n\n\n  \n  b\n\n", "a\n\n  b"},
      {"nothing to strip", "Plain answer\n  indented\nlast", "Plain answer\n  indented\nlast"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_echoed_application_directive(c.answer), c.expected) << c.name;
}

class CliFallbackTurnTest : public ::testing::Test {
 protected:
  CliFallbackTurnTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.bridge_state_path = dir_ / "runtime/cloud-bridge-state.json";
    config_.request_timeout = std::chrono::seconds(5);
    state_.device_id = "dev-1";
    state_.device_credential = credential_;
    EXPECT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, state_));
    foundation::log::set_filter("debug");
  }
  ~CliFallbackTurnTest() override {
    foundation::log::set_filter("info");
    testing::assert_no_secrets(logs_.text(), {{"credential", credential_}});
  }

  CliFallbackTurnContext context(std::string session_used = "") {
    return CliFallbackTurnContext{.started = foundation::current_clock().steady_now(),
                                  .device_id = "dev-1",
                                  .turn_id = "turn-1",
                                  .cloud_session_id = "S",
                                  .profile_id = "prof-1",
                                  .profile_name = "Helper",
                                  .model_provider = "openai",
                                  .model_name = "gpt-x",
                                  .session_used = std::move(session_used),
                                  .cloud = config_,
                                  .bridge_state = state_};
  }
  fs::path map_file() const { return dir_ / "var/lib/velk-ondrel/runtime/gateway-session-map.json"; }
  std::optional<std::string> mapped(const std::string& cloud_id) const {
    auto map = load_gateway_session_map();
    if (!map || !map->sessions.contains(cloud_id)) return std::nullopt;
    return map->sessions.at(cloud_id).ondrel_session_id;
  }

  testing::TempDir dir_{"velk-cli-fallback"};
  foundation::ScopedSystemRoot system_root_{dir_.path()};
  FakeCloud cloud_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
  cloud::CloudBridgeState state_;
  testing::LogCapture logs_;
};

TEST_F(CliFallbackTurnTest, NewSessionIsMappedAndAnnouncedToTheCloud) {
  const std::string answer = kDirective + "\nTags\n" + kHeader + "\n- [a]\nThe answer.";
  EXPECT_EQ(finish_cli_fallback_turn(context(), {answer, "X"}), "The answer.");
  EXPECT_EQ(mapped("S"), "X");
  ASSERT_EQ(cloud_.request_count(kSessionSyncRoute), 1u);
  const auto request = cloud_.requests_on(kSessionSyncRoute).front();
  EXPECT_EQ(request.path, "/api/v1/devices/dev-1/ondrel/sessions/sync");
  EXPECT_EQ(request.body, R"({"ondrelSessionIds":["X"],"sessionId":"S"})");
  EXPECT_EQ(request.signature_valid, std::optional<bool>(true));
  EXPECT_TRUE(logs_.contains("Ondrel completed local gateway turn execution (CLI fallback) device_id=dev-1 "
                             "turn_id=turn-1 session_id=S profile_id=prof-1 profile_name=Helper model_provider=openai "
                             "model_name=gpt-x elapsed_ms="));
  EXPECT_TRUE(logs_.contains("response_chars=11"));
  EXPECT_TRUE(logs_.contains("Stripped echoed internal application-memory directive from Ondrel output "
                             "turn_id=turn-1 session_id=S"));
}

TEST_F(CliFallbackTurnTest, SessionAlreadyInUseOrNoneReportedChangesNothing) {
  struct Case {
    std::string name;
    std::string session_used;
    std::optional<std::string> reported;
  } cases[] = {{"same session", "X", "X"}, {"no session reported", "", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finish_cli_fallback_turn(context(c.session_used), {"Plain answer", c.reported}), "Plain answer");
  }
  EXPECT_FALSE(fs::exists(map_file()));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(logs_.contains("Stripped echoed"));
}

TEST_F(CliFallbackTurnTest, FailingSyncOrMapChangesNotTheAnswer) {
  cloud_.set_default(std::string(kSessionSyncRoute), FakeCloudResponse::json(500, R"({"error":"down"})"));
  EXPECT_EQ(finish_cli_fallback_turn(context("old"), {"answer", "X"}), "answer");
  EXPECT_EQ(mapped("S"), "X");
  EXPECT_EQ(cloud_.request_count(kSessionSyncRoute), 1u) << "not retried";

  // An unreadable map is warned about; the cloud still hears of the session.
  testing::write_file(map_file(), R"({"sessions":{}})");
  EXPECT_EQ(finish_cli_fallback_turn(context(), {"answer", "Y"}), "answer");
  EXPECT_EQ(testing::read_file(map_file()), R"({"sessions":{}})");
  EXPECT_TRUE(logs_.contains("Failed to update gateway session mapping after turn turn_id=turn-1 session_id=S "
                             "detail=JSON error: missing field `version` at line 1 column 15"));
  EXPECT_EQ(cloud_.request_count(kSessionSyncRoute), 2u);
}

TEST_F(CliFallbackTurnTest, ElapsedTimeComesFromTheClock) {
  foundation::ManualClock clock;
  foundation::ScopedClock scoped(clock);
  auto turn = context();
  clock.advance(std::chrono::milliseconds(1500));
  finish_cli_fallback_turn(turn, {"caf\u00e9", std::nullopt});
  EXPECT_TRUE(logs_.contains("elapsed_ms=1500 response_chars=4"));
}

TEST_F(CliFallbackTurnTest, FailedRunGivesTheDetailAndCallsNoCloud) {
  struct Case {
    std::string error;
    std::string detail;
  } cases[] = {
      {"Ondrel chat turn timed out.", "Ondrel chat turn failed: Ondrel chat turn timed out."},
      {"Ondrel CLI exited with 1: bad token", "<redacted>"},
      {std::string(300, 'e'), "Ondrel chat turn failed: " + std::string(175, 'e') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(fail_cli_fallback_turn(context(), foundation::DaemonError::message(c.error)), c.detail);
    EXPECT_TRUE(logs_.contains("Ondrel CLI fallback failed while processing queued cloud gateway turn turn_id=turn-1 "
                               "session_id=S detail=" + c.detail));
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(common::json::to_compact(cli_fallback_failure_completion("<redacted>")),
            R"({"content":"Ondrel could not complete this turn on the device. <redacted>","isFinal":true})");
}

}  // namespace
}  // namespace velk::daemon::gateway
