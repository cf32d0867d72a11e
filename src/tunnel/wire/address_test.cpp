#include "tunnel/wire/address.h"

#include <regex>

#include <gtest/gtest.h>

#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/clock.h"
#include "testing/fake_cloud.h"
#include "tunnel/wire/auth.h"

namespace velk::tunnel {
namespace {

struct WsUrlCase {
  const char* base;
  const char* url;     // expected serialised URL, or the expected error's detail
  const char* target;  // expected path and query
  bool ok;
};

TEST(TunnelAddress, WsUrlFromTheBase) {
  const WsUrlCase cases[] = {
      {.base = "  https://cloud.example.com///\t",
       .url = "wss://cloud.example.com/api/v1/tunnel/devices/d/connect?applicationId=a",
       .target = "/api/v1/tunnel/devices/d/connect?applicationId=a", .ok = true},
      {.base = "\u00a0http://cloud.example.com// ",
       .url = "ws://cloud.example.com/api/v1/tunnel/devices/d/connect?applicationId=a",
       .target = "/api/v1/tunnel/devices/d/connect?applicationId=a", .ok = true},
      {.base = "https://cloud.example.com:8443/edge/",
       .url = "wss://cloud.example.com:8443/edge/api/v1/tunnel/devices/d/connect?applicationId=a",
       .target = "/edge/api/v1/tunnel/devices/d/connect?applicationId=a", .ok = true},
      {.base = "HTTPS://cloud.example.com",
       .url = "cloud_api_base_url must start with http(s)://, got HTTPS://cloud.example.com", .target = "",
       .ok = false},
      {.base = " ftp://files.example.com/ ",
       .url = "cloud_api_base_url must start with http(s)://, got ftp://files.example.com", .target = "", .ok = false},
      {.base = "", .url = "cloud_api_base_url must start with http(s)://, got ", .target = "", .ok = false},
      {.base = " \t///  ", .url = "cloud_api_base_url must start with http(s)://, got ", .target = "", .ok = false},
  };
  for (const auto& c : cases) {
    auto url = build_ws_url(c.base, "d", "a");
    ASSERT_EQ(url.has_value(), c.ok) << c.base;
    if (c.ok) {
      EXPECT_EQ(url->text, c.url);
      EXPECT_EQ(url->target, c.target);
    } else {
      EXPECT_EQ(url.error().kind(), TunnelError::Kind::Config);
      EXPECT_EQ(url.error().detail(), c.url);
    }
  }
}

TEST(TunnelAddress, WsUrlPartsForDialing) {
  auto secure = build_ws_url("https://cloud.example.com", "d", "a");
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->secure);
  EXPECT_EQ(secure->port, 443);
  EXPECT_EQ(secure->host_header, "cloud.example.com");
  EXPECT_FALSE(secure->host_is_ip);
  auto plain = build_ws_url("http://127.0.0.1:9000", "d", "a");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->secure);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 9000);
  EXPECT_EQ(plain->host_header, "127.0.0.1:9000");
  EXPECT_TRUE(plain->host_is_ip);
  auto bad = build_ws_url("http://exa mple.com", "d", "a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail().starts_with(
      "invalid ws url ws://exa mple.com/api/v1/tunnel/devices/d/connect?applicationId=a: "))
      << bad.error().detail();
}

TEST(TunnelAddress, IdsArePercentEncodedAlikeInUrlAndSignedPath) {
  const std::string device = "a b/c";
  const std::string application = "Az09-._~\xc3\xa9%";
  EXPECT_EQ(url_encode_path_segment(device), "a%20b%2Fc");
  EXPECT_EQ(url_encode_path_segment(application), "Az09-._~%C3%A9%25");
  EXPECT_EQ(url_encode_path_segment(""), "");
  const std::string path = build_request_path(device, application);
  EXPECT_EQ(path, "/api/v1/tunnel/devices/a%20b%2Fc/connect?applicationId=Az09-._~%C3%A9%25");
  auto url = build_ws_url("https://h.example/edge", device, application);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text, "wss://h.example/edge" + path);
}

TEST(TunnelAddress, HeaderValuesRefuseControlBytesButTab) {
  EXPECT_EQ(header_value(" cred\twith tab \xc3\xa9\x80").value(), " cred\twith tab \xc3\xa9\x80");
  for (const char* bad : {"cred\n", "a\rb", "\x7f", "x\x01"}) {
    auto refused = header_value(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(),
              "tunnel handshake failed: invalid signature header value: failed to parse header value");
  }
  EXPECT_FALSE(header_value(std::string_view("a\0b", 3)));
}

TEST(TunnelAuth, NoncesAreFreshUuidV4Hex) {
  const std::regex uuid4("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  const auto first = sign_request("cred", "GET", "/p", "");
  const auto second = sign_request("cred", "GET", "/p", "");
  EXPECT_TRUE(std::regex_match(first.nonce, uuid4)) << first.nonce;
  EXPECT_TRUE(std::regex_match(second.nonce, uuid4)) << second.nonce;
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.signature, second.signature);
}

TEST(TunnelAuth, CredentialIsSentAsGivenAndKeysTheSignatureTrimmed) {
  daemon::foundation::ManualClock clock;
  daemon::foundation::ScopedClock scoped(clock);
  clock.set_unix_seconds(1700000000);
  const auto spaced = sign_request("  cred \n", "GET", "/p", "");
  EXPECT_EQ(spaced.credential, "  cred \n");
  EXPECT_EQ(spaced.timestamp, "1700000000");
  EXPECT_EQ(spaced.signature,
            compute_request_signature("cred", "GET", "/p", body_hash(""), spaced.nonce, spaced.timestamp));
  EXPECT_EQ(body_hash(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  clock.set_unix_seconds(-1);
  EXPECT_EQ(now_unix_seconds(), "0");
}

// One signature for both: what the cloud link sends for a GET, the tunnel computes from the same inputs.
TEST(TunnelAuth, SignatureEqualsTheCloudLinksForTheSameInputs) {
  velk::testing::FakeCloud cloud;
  const std::string credential = cloud.issue_credential();
  daemon::foundation::CloudSyncConfig config;
  config.api_base_url = cloud.base_url();
  const std::string path = "/api/v1/devices/dev-1/tunnels";
  daemon::cloud::send_signed_cloud_request(config, "GET", path, std::nullopt, credential,
                                           daemon::cloud::AnswerKind::Json);
  const auto sent = cloud.requests_on("GET /api/v1/devices/{}/tunnels");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].signature_valid, true);
  const auto tunnel = signed_request_headers(credential, "GET", path, "", *sent[0].header("X-Velk-Device-Nonce"),
                                             *sent[0].header("X-Velk-Device-Timestamp"));
  EXPECT_EQ(tunnel.signature, sent[0].header("X-Velk-Device-Signature"));
}

}  // namespace
}  // namespace velk::tunnel
