#include "testing/fake_cloud.h"
#include "testing/fake_cloud_request_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::testing {
namespace {

struct RawAnswer {
  int status = 0;  // 0: the connection closed without an answer
  std::string head;
  std::string body;
};

// A bare HTTP/1.1 exchange over a socket, so the fake is checked without the daemon's client.
RawAnswer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  RawAnswer answer;
  const auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(all.substr(9, 3));
  answer.head = all.substr(0, end);
  answer.body = all.substr(end + 4);
  return answer;
}

TEST(FakeCloud, RegistrationExchangeAndRotation) {
  FakeCloud cloud;
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/register", {}, "{}").status, 401);
  const auto registered = exchange(cloud.port(), "POST", "/api/v1/devices/register",
                                   {"X-Velk-Prototype-Access: " + cloud.prototype_access_key()},
                                   R"({"deviceName":"box"})");
  ASSERT_EQ(registered.status, 201);
  const auto reg = nlohmann::json::parse(registered.body);
  EXPECT_EQ(reg.at("deviceName"), "box");
  const std::string exchange_path = reg.at("credentialExchangePath");
  const std::string token_body = nlohmann::json{{"claimToken", reg.at("claimToken")}}.dump();

  EXPECT_EQ(exchange(cloud.port(), "POST", exchange_path, {}, R"({"claimToken":"wrong"})").status, 401);
  const auto first = exchange(cloud.port(), "POST", exchange_path, {}, token_body);
  ASSERT_EQ(first.status, 200);
  const std::string credential = nlohmann::json::parse(first.body).at("deviceCredential");

  const std::string rotated = cloud.rotate_credentials();
  const auto second = exchange(cloud.port(), "POST", exchange_path, {}, token_body);
  EXPECT_EQ(nlohmann::json::parse(second.body).at("deviceCredential"), rotated);
  // The old credential is refused before its signature is even looked at.
  const auto refused = exchange(cloud.port(), "POST", "/api/v1/devices/device-1/jobs/claim-next",
                                {"X-Velk-Device-Credential: " + credential, "X-Velk-Device-Signature: x"}, "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("revoked"), std::string::npos);
}

TEST(FakeCloud, VerifiesTheDeviceSignature) {
  FakeCloud cloud;
  cloud.add_credential("secret-credential");
  const std::vector<std::string> headers{
      "X-Velk-Device-Credential: secret-credential ",
      "X-Velk-Device-Signature: 59C8D1A3E1197DDBF3D10E3421FC4D3003018663CE5C16B4D5F5BBD7FD265669",
      "X-Velk-Device-Nonce: 00112233445566778899aabbccddeeff", "X-Velk-Device-Timestamp: 1700000000"};
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/dev-1/jobs/claim-next", headers, "{}").status, 204);
  auto tampered = exchange(cloud.port(), "POST", "/api/v1/devices/dev-1/jobs/claim-next", headers, "{ }");
  EXPECT_EQ(tampered.status, 401);
  EXPECT_NE(tampered.body.find("invalid device signature"), std::string::npos);
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].signature_valid, std::optional<bool>(true));
  EXPECT_EQ(seen[1].signature_valid, std::optional<bool>(false));
  EXPECT_EQ(seen[0].route, "POST /api/v1/devices/{}/jobs/claim-next");
  EXPECT_EQ(seen[0].header("x-velk-device-nonce"), "00112233445566778899aabbccddeeff");
}

TEST(FakeCloud, DefaultAnswersForTheDeviceApi) {
  FakeCloud cloud;
  cloud.set_verify_signatures(false);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_part;
  };
  const Case cases[] = {
      {.method = "POST", .target = "/api/v1/devices/d/telemetry", .status = 200, .body_part = "\"acceptedAtIso\""},
      {.method = "POST", .target = "/api/v1/devices/d/jobs/claim-next", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/jobs/j1/device-status", .status = 200,
       .body_part = "\"id\":\"j1\""},
      {.method = "POST", .target = "/api/v1/devices/d/support-bundles/ingest", .status = 200, .body_part = "accepted"},
      {.method = "POST", .target = "/api/v1/devices/d/gateway-turns/claim-next", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/gateway-turns/t/chunks", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/gateway-turns/t/complete", .status = 204, .body_part = ""},
      {.method = "GET", .target = "/api/v1/devices/d/gateway-turns/t/signals", .status = 204, .body_part = ""},
      {.method = "PUT", .target = "/api/v1/devices/d/gateway-turns/t/ondrel-run-id", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/ondrel/sessions/sync", .status = 204, .body_part = ""},
      {.method = "GET", .target = "/api/v1/devices/d/tunnels", .status = 200, .body_part = "\"tunnels\":[]"},
      {.method = "POST", .target = "/api/v1/devices/d/shell-sessions/claim-next", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/shell-sessions/s/chunks", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/shell-sessions/s/state", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/files/operations/claim-next", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/api/v1/devices/d/files/operations/o/complete", .status = 204, .body_part = ""},
      {.method = "POST", .target = "/nowhere", .status = 404, .body_part = "not found"},
  };
  for (const auto& c : cases) {
    const auto answer = exchange(cloud.port(), c.method, c.target, {}, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << c.target << ": " << answer.body;
  }
}

// The tunnel listing lags its changes: an unlisting made by an accepted report shows only after the
// stale listings; a refused report unlists nothing; a change held by time holds those made after it.
TEST(FakeCloud, TheTunnelListingLagsItsChanges) {
  FakeCloud cloud;
  cloud.set_verify_signatures(false);
  const auto listed = [&] {
    const auto answer = exchange(cloud.port(), "GET", "/api/v1/devices/d/tunnels");
    const auto body = nlohmann::json::parse(answer.body);
    std::vector<std::string> ids;
    for (const auto& item : body.at("tunnels")) ids.push_back(item.at("applicationId"));
    return ids;
  };
  using Ids = std::vector<std::string>;
  cloud.list_tunnel("a", "slug-a");
  cloud.list_tunnel("b", "slug-b");
  EXPECT_EQ(listed(), (Ids{"a", "b"}));
  cloud.set_listing_lag(std::chrono::milliseconds(0), 1);
  cloud.unlist_on_accepted_report("j1", "a");
  cloud.script("POST /api/v1/devices/{}/jobs/{}/device-status", FakeCloudResponse::json(503, "{}"));
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/d/jobs/j1/device-status", {}, "{}").status, 503);
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/d/jobs/j1/device-status", {}, "{}").status, 200);
  EXPECT_EQ(listed(), (Ids{"a", "b"}));  // stale
  EXPECT_EQ(listed(), (Ids{"b"}));
  cloud.set_listing_lag(std::chrono::hours(1), 0);
  cloud.unlist_tunnel("b");
  cloud.set_listing_lag(std::chrono::milliseconds(0), 0);
  cloud.list_tunnel("a", "slug-a");
  EXPECT_EQ(listed(), (Ids{"b"}));
  const auto answered = cloud.tunnel_listings();
  ASSERT_EQ(answered.size(), 4u);
  EXPECT_EQ(answered[1].applications, (Ids{"a", "b"}));
}

TEST(FakeCloud, ScriptsAnswerOnceBeforeTheDefault) {
  FakeCloud cloud;
  cloud.set_verify_signatures(false);
  auto gz = FakeCloudResponse::json(202, R"({"a":1})");
  gz.gzip = true;
  cloud.script("POST /api/v1/devices/{}/telemetry", gz);
  cloud.script("POST /api/v1/devices/d/telemetry", FakeCloudResponse::dropped());
  cloud.set_default("GET /custom", FakeCloudResponse::redirect(302, "/elsewhere"));

  // A literal route wins over the template.
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/d/telemetry", {}, "{}").status, 0);
  const auto zipped = exchange(cloud.port(), "POST", "/api/v1/devices/d/telemetry", {}, "{}");
  EXPECT_EQ(zipped.status, 202);
  EXPECT_NE(zipped.head.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(exchange(cloud.port(), "POST", "/api/v1/devices/d/telemetry", {}, "{}").status, 200);
  for (int i = 0; i < 2; ++i) {
    const auto moved = exchange(cloud.port(), "GET", "/custom?x=%20");
    EXPECT_EQ(moved.status, 302);
    EXPECT_NE(moved.head.find("Location: /elsewhere"), std::string::npos);
  }
  const auto seen = cloud.requests_on("GET /custom");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/custom?x=%20");
}

TEST(FakeCloud, StallsEndOnReleaseAndOversizedBodiesAreSentInFull) {
  FakeCloud cloud;
  cloud.set_verify_signatures(false);
  cloud.script("GET /big", FakeCloudResponse::oversized(200, 3 * 1024 * 1024 + 5));
  EXPECT_EQ(exchange(cloud.port(), "GET", "/big").body.size(), 3u * 1024 * 1024 + 5);

  cloud.script("GET /stall", FakeCloudResponse::stalled(200));
  std::thread releaser;
  cloud.on_request([&](const FakeCloudRequest& r) {
    if (r.path == "/stall") releaser = std::thread([&] { cloud.release_stalls(); });
  });
  // The headers arrive; the body never does, and the connection ends on release.
  const auto stalled = exchange(cloud.port(), "GET", "/stall");
  releaser.join();
  EXPECT_EQ(stalled.status, 200);
  EXPECT_TRUE(stalled.body.empty());
}

TEST(FakeCloud, EchoesAndStreams) {
  FakeCloud cloud;
  cloud.script("POST /echo", FakeCloudResponse::echo(502));
  const auto echoed = exchange(cloud.port(), "POST", "/echo", {"X-Secret: s-1", "Accept: */*"}, "body-1");
  EXPECT_EQ(echoed.status, 502);
  EXPECT_EQ(echoed.body, "X-Secret: s-1\n\nbody-1");

  // Pieces go out one release at a time, as chunks.
  cloud.script("GET /events", FakeCloudResponse::streamed(200, {"one", "two"}));
  std::thread releaser;
  cloud.on_request([&](const FakeCloudRequest& r) {
    if (r.path == "/events") releaser = std::thread([&] { cloud.release_stalls(); cloud.release_stalls(); });
  });
  const auto streamed = exchange(cloud.port(), "GET", "/events");
  releaser.join();
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.head.find("Transfer-Encoding: chunked"), std::string::npos) << streamed.head;
  EXPECT_EQ(streamed.body, "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
}

TEST(FakeCloud, GroupsTheRequestListByRouteInFirstSeenOrder) {
  FakeCloud cloud;
  cloud.add_credential("secret-credential");
  const std::vector<std::string> signed_headers{
      "X-Velk-Device-Credential: secret-credential ",
      "X-Velk-Device-Signature: 59C8D1A3E1197DDBF3D10E3421FC4D3003018663CE5C16B4D5F5BBD7FD265669",
      "X-Velk-Device-Nonce: 00112233445566778899aabbccddeeff", "X-Velk-Device-Timestamp: 1700000000"};
  const std::string claim = "/api/v1/devices/dev-1/jobs/claim-next";
  exchange(cloud.port(), "POST", "/api/v1/devices/register", {}, "{}");
  exchange(cloud.port(), "POST", claim, signed_headers, "{}");
  exchange(cloud.port(), "GET", "/nowhere?x=1");
  exchange(cloud.port(), "POST", "/api/v1/devices/dev-2/jobs/claim-next", signed_headers, "{}");  // other path
  exchange(cloud.port(), "POST", "/api/v1/devices/dev-1/telemetry", signed_headers, "{}");
  exchange(cloud.port(), "POST", claim, signed_headers, "{}");
  exchange(cloud.port(), "POST", "/api/v1/devices/register", {}, "{}");
  EXPECT_EQ(grouped_request_list(cloud.requests()),
            "      2  POST /api/v1/devices/register\n"
            "      3  POST /api/v1/devices/{}/jobs/claim-next  signatures: 1 of 3 REJECTED\n"
            "      1  GET /nowhere  (no route)\n"
            "      1  POST /api/v1/devices/{}/telemetry  signatures: 1 of 1 REJECTED\n");

  // Only where checking was off for a while do some go unchecked.
  cloud.clear_requests();
  exchange(cloud.port(), "POST", claim, signed_headers, "{}");
  cloud.set_verify_signatures(false);
  exchange(cloud.port(), "POST", claim, signed_headers, "{ }");
  EXPECT_EQ(grouped_request_list(cloud.requests()),
            "      2  POST /api/v1/devices/{}/jobs/claim-next  signatures: 1 of 2 not checked\n");
  cloud.clear_requests();
  cloud.set_verify_signatures(true);
  for (int i = 0; i < 2; ++i) exchange(cloud.port(), "POST", claim, signed_headers, "{}");
  EXPECT_EQ(grouped_request_list(cloud.requests()),
            "      2  POST /api/v1/devices/{}/jobs/claim-next  signatures ok\n");
}

}  // namespace
}  // namespace velk::testing
