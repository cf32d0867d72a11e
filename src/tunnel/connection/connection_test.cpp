// A tunnel's connection set-up: the signed upgrade and its handshake, the acknowledgement and what
// may come before it, the credential, the base URL, TLS, and connects that fail or stall.
#include "tunnel/connection/connection.h"

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "daemon/foundation/text.h"
#include "testing/growing_limits.h"
#include "testing/refused_openat2.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/tls_front.h"
#include "tunnel/connection/connection_test_support.h"

namespace velk::tunnel {
namespace {

TEST(TunnelTimingsDefaults, AreThoseOfTheProtocol) {
  const TunnelTimings t;
  EXPECT_EQ(t.ack_wait, 2s);
  EXPECT_EQ(t.idle_limit, 60s);
  EXPECT_EQ(t.ping_interval, 15s);
  EXPECT_EQ(t.connect_limit, 15s);
  EXPECT_EQ(t.forwarding.request_limit, 30s);
  EXPECT_EQ(t.forwarding.send_limit, 30s);
  EXPECT_EQ(kResponseCap, 8'388'608u);
  EXPECT_EQ(kMaxRedirects, 10);
  EXPECT_EQ(kTunnelMessageLimit, 64u * 1024 * 1024);
}

TEST_F(TunnelConnectionTest, SignedUpgradeHandshakeFrameAndAcknowledgedUrl) {
  auto handle = start(config());
  EXPECT_EQ(handle.application_id(), "app-1");
  EXPECT_EQ(handle.public_url(), "https://app.example/");
  EXPECT_FALSE(handle.is_finished());
  const auto sessions = broker.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& upgrade = sessions[0].upgrade;
  EXPECT_EQ(upgrade.target, "/api/v1/tunnel/devices/dev-1/connect?applicationId=app-1");
  EXPECT_EQ(upgrade.signature_valid, true);
  EXPECT_TRUE(sessions[0].nonce_well_formed);
  EXPECT_EQ(upgrade.header("X-Velk-Device-Credential"), credential);
  std::vector<std::string> device_headers;
  for (const auto& name : upgrade.header_names()) {
    if (name.starts_with("X-Velk-Device-")) device_headers.push_back(name);
  }
  EXPECT_EQ(device_headers, (std::vector<std::string>{"X-Velk-Device-Credential", "X-Velk-Device-Signature",
                                                      "X-Velk-Device-Nonce", "X-Velk-Device-Timestamp"}));
  ASSERT_FALSE(sessions[0].texts().empty());
  EXPECT_EQ(sessions[0].texts()[0], R"({"type":"handshake","applicationId":"app-1","deviceId":"dev-1"})");
  EXPECT_EQ(logs.count("velk_tunnel::tunnel_client: connecting tunnel WebSocket application_id=app-1"), 1u);
  EXPECT_TRUE(logs.contains("handshake ack received application_id=app-1 public_url=Some(\"https://app.example/\")"));
  EXPECT_TRUE(logs.contains("handshake sent; pumping tunnel frames application_id=app-1"));
}

struct AckCase {
  const char* name;
  std::vector<BrokerStep> steps;
  std::optional<std::string> public_url;
  bool ack_logged;
  // Short only where the wait is what the case is about: an acknowledgement that comes is waited
  // for as long as a busy host may need. Where none comes within it, nothing but the wait can
  // end it, so a busy host only makes it end late.
  std::chrono::milliseconds ack_wait = 10s;
  // No acknowledgement within the wait: start returns only once it has passed.
  bool waits_it_out = false;
  // One came after the wait: the reader got it.
  bool reader_got_ack = false;
};

class AcknowledgementTable : public TunnelTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AcknowledgementTable, PublicUrlComesOnlyFromAnAckFirstAndInTime) {
  const auto& c = GetParam();
  broker.script(steps(c.steps));
  auto with_wait = config();
  with_wait.timings.ack_wait = c.ack_wait;
  const auto started = std::chrono::steady_clock::now();
  auto handle = start(with_wait);
  if (c.waits_it_out) {
    EXPECT_TRUE(velk::testing::waited_at_least(started, c.ack_wait));
  }
  EXPECT_EQ(handle.public_url(), c.public_url);
  EXPECT_EQ(logs.contains("handshake ack received"), c.ack_logged);
  EXPECT_TRUE(logs.contains("handshake sent; pumping tunnel frames"));
  if (c.reader_got_ack) {
    EXPECT_TRUE(eventually([&] { return logs.contains("received handshake ack"); }));
  }
}

const std::string kLateRequest =
    R"({"type":"http.request","requestId":"first","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})";

INSTANTIATE_TEST_SUITE_P(
    Cases, AcknowledgementTable,
    ::testing::Values(AckCase{.name = "null_url",
                              .steps = {BrokerStep::await_frames(1), BrokerStep::ack(std::nullopt)},
                              .ack_logged = true},
                      AckCase{.name = "array_form",
                              .steps = {BrokerStep::await_frames(1),
                                        BrokerStep::text(R"(["handshake.ack","https://b.example/"])")},
                              .public_url = "https://b.example/",
                              .ack_logged = true},
                      AckCase{.name = "none", .steps = {BrokerStep::await_frames(1)}, .ack_logged = false,
                              .ack_wait = 2s, .waits_it_out = true},
                      // Sent once the device's first heartbeat shows its wait over (or at the latest
                      // after many times the wait, which only a wait that overstays it meets).
                      AckCase{.name = "late",
                              .steps = {BrokerStep::await_frames(1), BrokerStep::await_frames(2, 30s),
                                        BrokerStep::ack("https://late.example/")},
                              .ack_logged = false,
                              .ack_wait = 2s,
                              .waits_it_out = true,
                              .reader_got_ack = true},
                      AckCase{.name = "without_type",
                              .steps = {BrokerStep::await_frames(1), BrokerStep::text(R"({"publicUrl":"https://x/"})")},
                              .ack_logged = false}),
    [](const auto& info) { return std::string(info.param.name); });

// A first frame that is no acknowledgement is consumed by the wait: never processed, and the
// acknowledgement behind it reaches only the reader.
TEST_F(TunnelConnectionTest, FrameBeforeTheAckIsConsumedAndTheAckOnlyLogged) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::text(R"({"type":"ping"})"), BrokerStep::text(kLateRequest),
                       BrokerStep::ack("https://x.example/")}));
  auto handle = start(config());
  EXPECT_FALSE(handle.public_url());
  ASSERT_TRUE(eventually([&] { return logs.contains("received handshake ack"); }));
  // The request behind the ping was forwarded (to a closed port); the ping got no pong.
  const auto answers = responses(0, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["requestId"], "first");
  for (const auto& text : broker.sessions()[0].texts()) EXPECT_NE(text, R"({"type":"pong"})");
}

TEST_F(TunnelConnectionTest, RequestAsFirstFrameIsNeverForwarded) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::text(kLateRequest), BrokerStep::text(R"({"type":"ping"})")}));
  auto handle = start(config());
  EXPECT_FALSE(handle.public_url());
  // The ping behind it is answered, so everything before it has been handled.
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    const auto texts = s[0].texts();
    return std::find(texts.begin(), texts.end(), R"({"type":"pong"})") != texts.end();
  }));
  EXPECT_FALSE(logs.contains("local app fetch failed"));
  for (const auto& text : broker.sessions()[0].texts()) EXPECT_EQ(text.find("http.response"), std::string::npos);
}

TEST_F(TunnelConnectionTest, ProviderCredentialWinsEvenWhenEmpty) {
  const std::string fresh = cloud.issue_credential();
  int calls = 0;
  auto c = config();
  c.device_credential = "stale-credential";
  c.credential_provider = [&] {
    ++calls;
    return std::optional<std::string>(fresh);
  };
  auto handle = start(c);
  EXPECT_EQ(broker.sessions().at(0).upgrade.header("X-Velk-Device-Credential"), fresh);
  EXPECT_EQ(broker.sessions().at(0).upgrade.signature_valid, true);

  c.credential_provider = [] { return std::optional<std::string>(); };
  c.device_credential = credential;
  auto second = start(c);
  EXPECT_EQ(broker.sessions().at(1).upgrade.header("X-Velk-Device-Credential"), credential);

  c.credential_provider = [] { return std::optional<std::string>(""); };
  auto refused = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(refused);
  const auto requests = cloud.requests_on(std::string(velk::testing::FakeCloud::kTunnelConnectRoute));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].header("X-Velk-Device-Credential"), "");
  EXPECT_EQ(calls, 1);
}

TEST_F(TunnelConnectionTest, RefusedUpgradeShowsStatusAndReason) {
  auto c = config();
  c.device_credential = "unknown-credential";
  auto refused = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("tunnel handshake failed: connect_async failed: HTTP error: 401 Unauthorized"),
            std::string::npos)
      << refused.error().to_string();
  BrokerScript forbidden;
  forbidden.upgrade_status = 403;
  broker.script(forbidden);
  auto denied = start_tunnel_blocking(runtime, config());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "tunnel handshake failed: connect_async failed: HTTP error: 403 Forbidden");
}

TEST_F(TunnelConnectionTest, BadBaseOrCredentialFailsBeforeAnyConnection) {
  bool provider_called = false;
  auto c = config();
  c.cloud_api_base_url = "ftp://" + std::string(cloud.base_url()).substr(7);
  c.credential_provider = [&] {
    provider_called = true;
    return std::optional<std::string>();
  };
  auto bad_base = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().kind(), TunnelError::Kind::Config);
  EXPECT_TRUE(bad_base.error().to_string().starts_with(
      "tunnel configuration error: cloud_api_base_url must start with http(s)://, got ftp://127.0.0.1:"));
  EXPECT_TRUE(provider_called);

  auto newline = config();
  newline.device_credential = credential + "\n";
  auto refused = start_tunnel_blocking(runtime, newline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "tunnel handshake failed: invalid signature header value: failed to parse header value");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(logs.contains("connecting tunnel WebSocket"));
}

TEST_F(TunnelConnectionTest, PathPrefixOfTheBaseStaysOutOfTheSignedPath) {
  cloud.set_path_prefix("/edge");
  auto c = config();
  c.cloud_api_base_url = cloud.base_url() + "/edge//";
  auto handle = start(c);
  const auto upgrade = broker.sessions().at(0).upgrade;
  EXPECT_EQ(upgrade.target, "/edge/api/v1/tunnel/devices/dev-1/connect?applicationId=app-1");
  EXPECT_EQ(upgrade.signature_valid, true);
}

TEST_F(TunnelConnectionTest, StalledUpgradeFailsAtTheConnectLimitAndLeavesNoSocket) {
  BrokerScript stall;
  stall.upgrade_status = 0;
  broker.set_default_script(stall);
  // The limit also covers the TCP connect and the upgrade request, which loopback takes in far less.
  const std::size_t before = broker.session_count();
  auto c = config();
  c.timings.connect_limit = 3s;
  const auto started = std::chrono::steady_clock::now();
  auto failed = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(velk::testing::waited_at_least(started, c.timings.connect_limit));
  EXPECT_EQ(failed.error().to_string(), "tunnel handshake failed: connect_async failed: timed out after " +
                                            daemon::foundation::duration_debug_text(c.timings.connect_limit));
  // The upgrade reached the broker, and the socket it came on was closed when the device gave up.
  ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s.size() > before; }));
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return std::all_of(s.begin(), s.end(), [](const auto& session) { return session.ended; });
  }));
}

TEST_F(TunnelConnectionTest, WssTrustsTheTestCaOnlyThroughSslCertFileAndChecksTheName) {
  velk::testing::TempDir dir;
  velk::testing::TestCa ca(dir.path());
  const auto good = ca.issue_server_certificate("localhost", {"localhost"}, {"127.0.0.1"});
  const auto other = ca.issue_server_certificate("other", {"other.example"}, {});
  velk::testing::TlsFront front(good.certificate, good.key, cloud.port());
  velk::testing::TlsFront wrong_name(other.certificate, other.key, cloud.port());
  auto c = config();
  c.cloud_api_base_url = "https://localhost:" + std::to_string(front.port());

  velk::testing::ScopedEnv env;
  env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  auto untrusted = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().to_string().starts_with("tunnel handshake failed: connect_async failed: "))
      << untrusted.error().to_string();

  env.set("SSL_CERT_FILE", ca.certificate_path().string());
  auto trusted = start_tunnel_blocking(runtime, c);
  ASSERT_TRUE(trusted) << trusted.error().to_string();
  EXPECT_EQ(trusted->public_url(), "https://app.example/");
  // The tunnel's own frames go over TLS too: the first heartbeat arrives whole.
  ASSERT_TRUE(wait_for_frames(0, 2));
  EXPECT_EQ(broker.sessions()[0].texts().at(1), R"({"type":"ping"})");
  EXPECT_EQ(broker.sessions()[0].frame_error, std::nullopt);

  c.cloud_api_base_url = "https://localhost:" + std::to_string(wrong_name.port());
  auto mismatch = start_tunnel_blocking(runtime, c);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().to_string().starts_with("tunnel handshake failed: connect_async failed: "))
      << mismatch.error().to_string();
  EXPECT_EQ(broker.session_count(), 1u);
}

// A name is looked up on a thread of Asio's, started with the worker's first lookup: where none
// can be had (a task limit) the connect fails at once and says why, and the worker serves on.
TEST_F(TunnelConnectionTest, ANameWithNoThreadToLookItUpFailsTheConnect) {
  TunnelRuntime refusing{1, "velk-tunnel-test"};
  std::promise<bool> refused;
  refusing.post([&refused] {
    // On the worker's own thread, for the rest of its life.
    refused.set_value(velk::testing::refuse_syscall(SYS_clone3, EAGAIN) &&
                      velk::testing::refuse_syscall(SYS_clone, EAGAIN));
  });
  ASSERT_TRUE(refused.get_future().get()) << "set-up: the refusal could not be put in place";
  auto c = config();
  c.cloud_api_base_url = "http://localhost:" + std::to_string(cloud.port());
  auto failed = start_tunnel_blocking(refusing, c);
  ASSERT_FALSE(failed);
  const std::string why = "tunnel handshake failed: connect_async failed: IO error: failed to lookup address information: ";
  EXPECT_EQ(failed.error().to_string().substr(0, why.size()), why) << failed.error().to_string();
  c.cloud_api_base_url = cloud.base_url();
  auto handle = start_tunnel_blocking(refusing, c);
  EXPECT_TRUE(handle) << handle.error().to_string();
}

}  // namespace
}  // namespace velk::tunnel
