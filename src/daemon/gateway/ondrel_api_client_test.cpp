#include "daemon/gateway/ondrel_api_client.h"

#include <gtest/gtest.h>

#include "daemon/gateway/api_run_test_support.h"
#include "testing/scoped_env.h"
#include "testing/secret_scan.h"

namespace velk::daemon::gateway {
namespace {

using namespace test_support;
using testing::FakeAgent;
using testing::FakeAgentAnswer;
using testing::FakeAgentRun;
using testing::FakeAgentStep;
using testing::ScopedEnv;


TEST(OndrelApiServerResolution, EnvironmentCases) {
  struct Case {
    std::optional<std::string> url, port, key;
    std::string base_url;
    std::string bearer_key = "PlumRiverGate83&";
  };
  const std::vector<Case> cases = {
      {.base_url = "http://127.0.0.1:8642"},
      {.port = "9000", .base_url = "http://127.0.0.1:9000"},
      {.url = "http://127.0.0.1//", .base_url = "http://127.0.0.1:8642"},
      {.url = "http://127.0.0.1:7000", .base_url = "http://127.0.0.1:7000:8642"},
      {.url = "", .base_url = ":8642"},
      {.url = "http://agent.local/", .port = "+9001", .key = "", .base_url = "http://agent.local:9001",
       .bearer_key = ""},
      {.port = "70000", .key = " spaced key ", .base_url = "http://127.0.0.1:8642", .bearer_key = " spaced key "},
      {.port = "-1", .base_url = "http://127.0.0.1:8642"},
      {.port = "", .base_url = "http://127.0.0.1:8642"},
      {.port = " 9000", .base_url = "http://127.0.0.1:8642"},
      {.port = "9000 ", .base_url = "http://127.0.0.1:8642"},
      {.port = "++9000", .base_url = "http://127.0.0.1:8642"},
      {.port = "+8642", .base_url = "http://127.0.0.1:8642"},
      {.url = "http://\xff",
       .port = "65535",
       .key = "\xfe",
       .base_url = "http://127.0.0.1:65535"},  // not UTF-8: the defaults
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    };
    put("ONDREL_API_SERVER_URL", c.url);
    put("ONDREL_API_SERVER_PORT", c.port);
    put("ONDREL_API_SERVER_KEY", c.key);
    const OndrelApiServer server = resolve_ondrel_api_server();
    EXPECT_EQ(server.base_url, c.base_url) << c.url.value_or("<unset>") << " " << c.port.value_or("<unset>");
    EXPECT_EQ(server.bearer_key, c.bearer_key);
  }
}

TEST(OndrelRunPathSegment, EveryByteButTheUnreservedOnesIsEncoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r1", "r1"},
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a/../b?x", "a%2F..%2Fb%3Fx"},
      {"%2F #&+", "%252F%20%23%26%2B"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  for (const auto& [id, segment] : cases) EXPECT_EQ(ondrel_run_path_segment(id), segment) << id;
}

class OndrelApiClientTest : public ::testing::Test {
 protected:
  OndrelApiClientTest() : server_{agent_.base_url(), std::string(kPlantedKey)} {}
  ~OndrelApiClientTest() override {
    testing::assert_no_secrets(logs_.text() + errors_, {{"bearer key", std::string(kPlantedKey)}});
  }

  template <class R>
  R noted(R result) {
    if (!result) errors_ += result.error().to_string() + "\n";
    return result;
  }

  testing::LogCapture logs_;
  FakeAgent agent_;
  OndrelApiServer server_;
  ApiRunTimings timings_ = quick_timings();
  std::string errors_;
};

TEST_F(OndrelApiClientTest, StartSendsTheCompactBodyWithTheHeaders) {
  common::json::Value body = {{"stream", true}, {"input", "Hi"}, {"timeout", 180}};
  auto run_id = noted(start_ondrel_run(server_, body, timings_));
  ASSERT_TRUE(run_id) << run_id.error().to_string();
  EXPECT_EQ(*run_id, "r1");
  const auto starts = agent_.requests_on("POST", "");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].target, "/v1/runs");
  EXPECT_EQ(starts[0].body, R"({"input":"Hi","stream":true,"timeout":180})");
  EXPECT_EQ(starts[0].header("Authorization"), "Bearer " + std::string(kPlantedKey));
  EXPECT_EQ(starts[0].header("User-Agent"), "velk-daemon/0.1.0");
  EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(starts[0].header("Expect"));
}

TEST_F(OndrelApiClientTest, StartAnswers) {
  struct Case {
    FakeAgentAnswer answer;
    std::optional<std::string> run_id;
    std::string error;
  };
  const std::string url = agent_.base_url() + "/v1/runs";
  const std::vector<Case> cases = {
      {{201, R"({"run_id":"r9","other":[1]})"}, "r9", ""},
      {{200, R"({"run_id":""})"}, "", ""},
      {{200, R"({"run_id":42})"}, std::nullopt, "Ondrel run response missing run_id"},
      {{200, R"(["r1"])"}, std::nullopt, "Ondrel run response missing run_id"},
      {{200, "run r1 started"}, std::nullopt, "Failed to parse Ondrel run response: expected value at line 1 column 1"},
      {{401, R"({"run_id":"r1"})"}, std::nullopt, "Ondrel API server POST to " + url + " failed: HTTP status 401"},
      {{302, R"({"run_id":"r3"})"}, "r3", ""},  // no redirect is followed: the 302 is the answer
  };
  for (const auto& c : cases) {
    agent_.script_start(c.answer);
    auto run_id = noted(start_ondrel_run(server_, common::json::Value::object(), timings_));
    if (c.run_id) {
      ASSERT_TRUE(run_id) << run_id.error().to_string();
      EXPECT_EQ(*run_id, *c.run_id);
    } else {
      ASSERT_FALSE(run_id) << c.error;
      EXPECT_EQ(run_id.error().to_string(), c.error);
    }
  }
}

TEST_F(OndrelApiClientTest, UnusableBaseUrlsFailWithTheClientsUrlError) {
  for (const std::string base : {"http://127.0.0.1:7000:8642", ":8642"}) {
    const OndrelApiServer server{base, std::string(kPlantedKey)};
    auto run_id = noted(start_ondrel_run(server, common::json::Value::object(), timings_));
    ASSERT_FALSE(run_id);
    const std::string prefix = "Ondrel API server POST to " + base + "/v1/runs failed: ";
    EXPECT_TRUE(run_id.error().to_string().starts_with(prefix)) << run_id.error().to_string();
    EXPECT_GT(run_id.error().to_string().size(), prefix.size());
    auto stopped = noted(stop_ondrel_run(server, "r1", timings_));
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().to_string().starts_with("Ondrel API server POST to " + base + "/v1/runs/r1/stop failed: "));
  }
  EXPECT_TRUE(agent_.requests().empty());
}

TEST_F(OndrelApiClientTest, AnEmptyKeyIsSentAsBearerAndNothingElse) {
  server_.bearer_key.clear();
  ASSERT_TRUE(start_ondrel_run(server_, common::json::Value::object(), timings_));
  const auto starts = agent_.requests_on("POST", "");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].raw_head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << starts[0].raw_head;
}

TEST_F(OndrelApiClientTest, ApprovalAndStopTakeAnyStatusBelow400) {
  const std::vector<std::pair<int, bool>> statuses = {{200, true}, {202, true}, {204, true}, {301, true},
                                                      {399, true}, {400, false}, {404, false}, {500, false}};
  for (const auto& [status, ok] : statuses) {
    FakeAgentRun run;
    run.approval_status = status;
    run.stop_status = status;
    agent_.script_run("r1", run);
    auto approved = noted(post_ondrel_run_approval(server_, "r1", "yes", timings_));
    auto stopped = noted(stop_ondrel_run(server_, "r1", timings_));
    EXPECT_EQ(approved.has_value(), ok) << status;
    EXPECT_EQ(stopped.has_value(), ok) << status;
    if (!ok) {
      EXPECT_EQ(approved.error().to_string(), "Ondrel API server POST to " + agent_.base_url() +
                                                  "/v1/runs/r1/approval failed: HTTP status " + std::to_string(status));
    }
  }
  const auto approvals = agent_.requests_on("POST", "approval");
  ASSERT_EQ(approvals.size(), statuses.size());
  EXPECT_EQ(approvals[0].body, R"({"choice":"yes"})");
  EXPECT_EQ(approvals[0].header("Content-Type"), "application/json");
  const auto stops = agent_.requests_on("POST", "stop");
  ASSERT_EQ(stops.size(), statuses.size());
  EXPECT_EQ(stops[0].body, "{}");
  // Unknown runs: the fake's 404.
  EXPECT_FALSE(noted(stop_ondrel_run(server_, "r404", timings_)));
}

TEST_F(OndrelApiClientTest, EventsReturnOnTheHeadBeforeAnyBodyByte) {
  agent_.script_run("r1", {{FakeAgentStep::hold()}});
  {
    auto events = noted(subscribe_ondrel_run_events(server_, "r1", timings_));
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(events->status(), 200);
  }
  // Dropped unread: the fake sees the client go away.
  EXPECT_TRUE(agent_.wait_for_disconnects("r1", 1, 20s));
  const auto gets = agent_.requests_on("GET", "events");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer " + std::string(kPlantedKey));
  EXPECT_FALSE(gets[0].header("Content-Type"));
  auto missing = noted(subscribe_ondrel_run_events(server_, "r404", timings_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Ondrel API server SSE GET to " + agent_.base_url() + "/v1/runs/r404/events failed: HTTP status 404");
}

TEST_F(OndrelApiClientTest, ARunIdWithSlashesDotsAndAQueryStaysOneSegment) {
  const std::string id = "a/../b?x";
  agent_.script_run(id, {{FakeAgentStep::completed()}});
  ASSERT_TRUE(noted(subscribe_ondrel_run_events(server_, id, timings_)));
  ASSERT_TRUE(noted(post_ondrel_run_approval(server_, id, "yes", timings_)));
  ASSERT_TRUE(noted(stop_ondrel_run(server_, id, timings_)));
  const auto requests = agent_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& [request, action] :
       {std::pair{requests[0], "events"}, std::pair{requests[1], "approval"}, std::pair{requests[2], "stop"}}) {
    EXPECT_EQ(request.target, "/v1/runs/a%2F..%2Fb%3Fx/" + std::string(action));
    EXPECT_EQ(request.run_id, id);
  }
}

}  // namespace
}  // namespace velk::daemon::gateway
