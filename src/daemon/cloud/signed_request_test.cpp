// Signed requests against the fake cloud: what is signed and sent for every signed row, and how
// each kind of answer is read, errors and odd bodies included.
#include "daemon/cloud/signed_request.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/cloud/signed_request_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"

namespace velk::daemon::cloud {
namespace {

struct Unwritable {};

}  // namespace
}  // namespace velk::daemon::cloud

template <>
struct velk::common::json::Codec<velk::daemon::cloud::Unwritable> {
  static Expected<velk::daemon::cloud::Unwritable> read(const Value&) { return velk::daemon::cloud::Unwritable{}; }
  static Ordered write(const velk::daemon::cloud::Unwritable&) { throw std::runtime_error("cannot write this body"); }
};

namespace velk::daemon::cloud {
namespace {

using common::json::Value;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;
using test_support::kTelemetryPath;
using test_support::SignedRequestTest;

std::vector<std::string> device_header_order(const testing::FakeCloudRequest& r) {
  static const std::vector<std::string> ours{"Accept",
                                             "Content-Type",
                                             "X-Velk-Device-Credential",
                                             "X-Velk-Device-Signature",
                                             "X-Velk-Device-Nonce",
                                             "X-Velk-Device-Timestamp",
                                             "User-Agent"};
  std::vector<std::string> seen;
  for (const auto& name : r.header_names()) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) seen.push_back(name);
  }
  return seen;
}

TEST_F(SignedRequestTest, EverySignedRowVerifiesAtTheCloudWithItsHeadersInOrder) {
  for (const auto& row : kCloudEndpoints) {
    if (!row.is_signed) continue;
    // An id holding a blank and a '?' is one encoded segment, signed and sent alike.
    const std::string path = fill_path_template(row.path_template, {"dev 1?", "id-7"});
    const bool get = row.method == "GET";
    SCOPED_TRACE(path);
    const Value body{{"b", "x"}, {"a", 1}};
    bool ok = false;
    switch (row.answer) {
      case AnswerKind::NoContent:
        ok = get ? signed_request_no_content(config_, row.method, path, NoBody{}, credential_).has_value()
                 : signed_request_no_content(config_, row.method, path, body, credential_).has_value();
        break;
      case AnswerKind::Json:
        ok = get ? signed_request_json<Value>(config_, row.method, path, NoBody{}, credential_).has_value()
                 : signed_request_json<Value>(config_, row.method, path, body, credential_).has_value();
        break;
      case AnswerKind::JsonOrNoneOn204: {
        auto r = get ? signed_request_json_or_none<Value>(config_, row.method, path, NoBody{}, credential_)
                     : signed_request_json_or_none<Value>(config_, row.method, path, body, credential_);
        ok = r.has_value() && !r->has_value();  // the fake has nothing queued: 204
        break;
      }
    }
    EXPECT_TRUE(ok);
    const auto seen = cloud_.requests().back();
    EXPECT_EQ(seen.signature_valid, std::optional<bool>(true));
    EXPECT_EQ(seen.method, row.method);
    EXPECT_EQ(seen.raw_path, path);
    EXPECT_NE(seen.target.find("/devices/dev%201%3F/"), std::string::npos) << seen.target;
    EXPECT_EQ(seen.route_values.at(0), "dev 1?");
    std::vector<std::string> expected{"Accept", "Content-Type", "X-Velk-Device-Credential",
                                      "X-Velk-Device-Signature", "X-Velk-Device-Nonce", "X-Velk-Device-Timestamp",
                                      "User-Agent"};
    if (get) expected.erase(expected.begin() + 1);
    EXPECT_EQ(device_header_order(seen), expected);
    EXPECT_EQ(seen.header("Content-Type").has_value(), !get);
    EXPECT_EQ(seen.body, get ? "" : R"({"a":1,"b":"x"})");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "velk-daemon/0.1.0");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(seen.header("Expect").has_value());
    // The credential travels exactly as stored, blank included; the key is trimmed.
    EXPECT_NE(seen.raw_head.find("X-Velk-Device-Credential: " + credential_ + "\r\n"), std::string::npos);
  }
}

// Ids from the cloud may hold anything. Each is one segment of the path, and the path that
// reaches the cloud is the path that was signed: nothing resolves a "..", nothing encodes a byte
// after signing.
TEST_F(SignedRequestTest, IdsOfEveryCharacterClassReachTheirRouteSignedAsSent) {
  struct Case {
    std::string what;
    std::string id;
    std::string segment;  // as it stands in the path
  };
  const std::vector<Case> cases = {
      {"dot segments", "../../register", "..%2F..%2Fregister"},
      {"a whole dot segment", "..", "%2E%2E"},
      {"a single dot", ".", "%2E"},
      {"blanks", "a b\tc", "a%20b%09c"},
      {"a percent sign", "50%25", "50%2525"},
      {"a question mark", "what?x=1", "what%3Fx=1"},
      {"a hash", "frag#ment", "frag%23ment"},
      {"a slash", "a/b", "a%2Fb"},
      {"non-ASCII", "\xc3\xbc" "ber", "%C3%BCber"},
      {"what a segment carries as it is", "Az09-._~!$&'()*+,;=:@", "Az09-._~!$&'()*+,;=:@"},
  };
  const auto& row = cloud_endpoint(CloudEndpointId::ShellSessionState);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = fill_path_template(row.path_template, {"dev-1", c.id});
    EXPECT_EQ(path, "/api/v1/devices/dev-1/shell-sessions/" + c.segment + "/state");
    const auto sent = signed_request_no_content(config_, row.method, path, Value{{"state", "exited"}}, credential_);
    EXPECT_TRUE(sent) << sent.error().message;
    const auto seen = cloud_.requests().back();
    EXPECT_EQ(seen.raw_path, path);
    EXPECT_EQ(seen.route, "POST /api/v1/devices/{}/shell-sessions/{}/state");
    EXPECT_EQ(seen.route_values, (std::vector<std::string>{"dev-1", c.id}));
    EXPECT_EQ(seen.signature_valid, std::optional<bool>(true));
  }
  // A device id of its own class too.
  const std::string path = fill_path_template(cloud_endpoint(CloudEndpointId::Telemetry).path_template, {"../x y"});
  ASSERT_TRUE(signed_request_json<Value>(config_, "POST", path, Value{{"load", 1}}, credential_));
  EXPECT_EQ(cloud_.requests().back().route_values, std::vector<std::string>{"../x y"});
  EXPECT_EQ(cloud_.requests().back().signature_valid, std::optional<bool>(true));
}

TEST_F(SignedRequestTest, ARevokedCredentialGivesTheRejectionStatus) {
  cloud_.revoke_credential(std::string(foundation::trim_whitespace(credential_)));
  const auto result = post_telemetry();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, std::optional<std::uint16_t>(401));
  EXPECT_EQ(result.error().message, "cloud request to " + url(kTelemetryPath) +
                                        R"( returned HTTP 401: {"error":"unknown or revoked device credential"})");
}

TEST_F(SignedRequestTest, ErrorBodiesAreCutTo160Characters) {
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(403, std::string(200, 'e')));
  const auto result = post_telemetry();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, std::optional<std::uint16_t>(403));
  EXPECT_EQ(result.error().message,
            "cloud request to " + url(kTelemetryPath) + " returned HTTP 403: " + std::string(160, 'e') + "...");
}

TEST_F(SignedRequestTest, StatusTwoHundredFourFollowsTheAnswerKind) {
  // A JSON row: 204 is an empty body.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::empty(204));
  auto telemetry = post_telemetry();
  ASSERT_FALSE(telemetry);
  EXPECT_EQ(telemetry.error(), (CloudRequestError{"cloud request to " + url(kTelemetryPath) +
                                                      " returned HTTP 204 with an empty body; expected JSON",
                                                  204}));
  // A JSON-or-none row: 204 is none.
  auto claim = signed_request_json_or_none<Value>(config_, "POST", "/api/v1/devices/dev-1/jobs/claim-next",
                                                  Value::object(), credential_);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->has_value());
  EXPECT_EQ(cloud_.requests().back().body, "{}");
  // A no-content row: 200 with a body that is not JSON is success; the body is never read.
  cloud_.script("POST /api/v1/devices/{}/gateway-turns/{}/chunks", FakeCloudResponse::json(200, "<html>ok"));
  EXPECT_TRUE(signed_request_no_content(config_, "POST", "/api/v1/devices/dev-1/gateway-turns/t/chunks",
                                        Value{{"content", "x"}}, credential_));
}

TEST_F(SignedRequestTest, TrailingBytesAfterTheJsonAreAcceptedWithAWarning) {
  const std::string json = R"({"deviceId":"dev-1","queuedJobCount":3})";
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(200, "  " + json + " {\"x\":1}\n"));
  testing::LogCapture logs;
  const auto result = post_telemetry();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->queuedJobCount, 3u);
  const auto lines = logs.lines();
  const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("cloud response had trailing bytes after JSON; parsed the leading value leniently") !=
           std::string::npos;
  });
  ASSERT_NE(warning, lines.end());
  EXPECT_NE(warning->find("WARN"), std::string::npos);
  EXPECT_NE(warning->find(" url=" + url(kTelemetryPath)), std::string::npos) << *warning;
  EXPECT_NE(warning->find(" status=200"), std::string::npos);
  EXPECT_NE(warning->find(" strict_error=trailing characters"), std::string::npos) << *warning;
  EXPECT_NE(warning->find(" consumed_bytes=" + std::to_string(json.size())), std::string::npos);
  EXPECT_NE(warning->find(" body_len=" + std::to_string(json.size() + 8)), std::string::npos);
}

TEST_F(SignedRequestTest, AnAnswerMissingARequiredFieldFailsBothReadings) {
  const std::string body = R"({"deviceId":"dev-1"} trailing)";
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(200, body));
  const auto result = post_telemetry();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(result.error().message, "failed to decode cloud response from " + url(kTelemetryPath) +
                                        " (HTTP 200): strict error: missing field `queuedJobCount` at line 1 "
                                        "column 20; lenient error: missing field `queuedJobCount` at line 1 "
                                        "column 20; body[:200]: " +
                                        body);
}

TEST_F(SignedRequestTest, GzipAnswersAreInflated) {
  auto response = FakeCloudResponse::json(200, R"({"deviceId":"dev-1","queuedJobCount":9})");
  response.gzip = true;
  cloud_.script(std::string(kTelemetryRoute), response);
  const auto result = post_telemetry();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->queuedJobCount, 9u);
}

TEST_F(SignedRequestTest, OversizedBodiesCountAsEmpty) {
  // Each answer is read to the cap, ten megabytes: no limit under test, and one a busy host must
  // not reach.
  config_.request_timeout = std::chrono::minutes(5);
  const std::size_t over = kMaxCloudAnswerBodyBytes + 1;
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::oversized(500, over));
  auto error_answer = post_telemetry();
  ASSERT_FALSE(error_answer);
  EXPECT_EQ(error_answer.error(),
            (CloudRequestError{"cloud request to " + url(kTelemetryPath) + " returned HTTP 500: ", 500}));

  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::oversized(200, over));
  auto json_answer = post_telemetry();
  ASSERT_FALSE(json_answer);
  EXPECT_EQ(json_answer.error().message,
            "cloud request to " + url(kTelemetryPath) + " returned HTTP 200 with an empty body; expected JSON");

  // Exactly at the cap the body is still read.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::oversized(500, kMaxCloudAnswerBodyBytes));
  auto at_cap = post_telemetry();
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().message,
            "cloud request to " + url(kTelemetryPath) + " returned HTTP 500: " + std::string(160, 'x') + "...");
}

TEST_F(SignedRequestTest, AnUnserialisableBodyFailsBeforeAnythingIsSent) {
  const auto result = signed_request_no_content(config_, "POST", "/api/v1/devices/dev-1/ondrel/sessions/sync",
                                                Unwritable{}, credential_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CloudRequestError{"failed to serialize cloud request body for " +
                                                   url("/api/v1/devices/dev-1/ondrel/sessions/sync") +
                                                   ": cannot write this body",
                                               std::nullopt}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SignedRequestTest, PostJsonSignedReturnsAnyJsonValue) {
  const auto result =
      post_json_signed(config_, "/api/v1/devices/dev-1/support-bundles/ingest", Value{{"jobId", "j"}}, credential_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (Value{{"accepted", true}}));
  EXPECT_EQ(cloud_.requests().back().signature_valid, std::optional<bool>(true));
}

// A cloud or proxy that echoes the request must not put the credential into an error text.
TEST_F(SignedRequestTest, AnEchoedCredentialNeverReachesTheErrorText) {
  const std::string key(foundation::trim_whitespace(credential_));
  struct Case {
    std::string name;
    FakeCloudResponse answer;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"error answer", FakeCloudResponse::echo(500), " returned HTTP 500: X-Velk-Device-Credential: <redacted>\n"},
      {"undecodable answer", FakeCloudResponse::echo(200), " (HTTP 200): strict error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script(std::string(kTelemetryRoute), c.answer);
    const auto result = post_telemetry();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.starts), std::string::npos) << result.error().message;
    EXPECT_NE(result.error().message.find("X-Velk-Device-Credential: <redacted>"), std::string::npos);
    testing::assert_no_secrets(result.error().message, {{"credential", key}});
  }
}

TEST(CloudResponseReading, LenientReadingOfBodyTexts) {
  // Whitespace only: the empty-body error, with the status.
  auto blank = parse_lenient_json_response<Value>(" \n\t ", 202, "http://c/x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(),
            (CloudRequestError{"cloud request to http://c/x returned HTTP 202 with an empty body; expected JSON", 202}));
  // Not JSON at all.
  auto junk = parse_lenient_json_response<Value>("<html>", 200, "http://c/x");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().status, std::optional<std::uint16_t>(200));
  EXPECT_TRUE(junk.error().message.starts_with("failed to decode cloud response from http://c/x (HTTP 200): strict "
                                               "error: "));
  EXPECT_TRUE(junk.error().message.ends_with("; body[:200]: <html>"));
  // Invalid UTF-8 in a body becomes U+FFFD before reading.
  EXPECT_EQ(cloud_body_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A long undecodable body is cut to 200 characters.
  auto long_junk = parse_lenient_json_response<Value>(std::string(300, 'z'), 200, "http://c/x");
  ASSERT_FALSE(long_junk);
  EXPECT_TRUE(long_junk.error().message.ends_with("body[:200]: " + std::string(200, 'z') + "..."));
}

}  // namespace
}  // namespace velk::daemon::cloud
