#include "tunnel/connection/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "tunnel/local_server/local_app_server.h"

#include "daemon/foundation/text.h"
#include "testing/growing_limits.h"
#include "testing/refused_openat2.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/tls_front.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::BrokerFrame;
using velk::testing::BrokerScript;
using velk::testing::BrokerStep;
using namespace std::chrono_literals;

BrokerScript steps(std::vector<BrokerStep> s, bool answer_pings = true) {
  BrokerScript script;
  script.steps = std::move(s);
  script.answer_pings = answer_pings;
  return script;
}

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

class TunnelConnectionTest : public TunnelTest {
 protected:
  // A tunnel to a broker that reads 128 KiB a second, with three answers of `size` bytes each
  // queued for it, then a small fourth. Requests are forwarded one at a time, so the fourth's head
  // comes once the three were read whole and handed to the tunnel's writer.
  // On broker session `session` (the next one to come).
  std::optional<TunnelHandle> queue_answers_for_a_slow_reader(std::size_t size, std::size_t session = 0) {
    site_.write("big.bin", std::string(size, 'b'));
    auto server = start_local_app_server(runtime, site_.path(), 0);
    if (!server) {
      ADD_FAILURE() << server.error().to_string();
      return std::nullopt;
    }
    server_.emplace(std::move(*server));
    BrokerScript slow;
    slow.read_rate = 128 * 1024;
    broker.script(slow);
    auto one_at_a_time = config(server_->port());
    one_at_a_time.timings.forwarding.requests_at_once = 1;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    one_at_a_time.timings.forwarding.streamed_above = SIZE_MAX;
    auto handle = start(one_at_a_time);
    for (int i = 0; i < 3; ++i) broker.send_text(session, request_frame("r" + std::to_string(i), "GET", "/big.bin"));
    broker.send_text(session, request_frame("queued", "GET", "/missing"));
    if (!eventually([&] { return logs.contains("proxied tunnel request to local app request_id=queued "); })) {
      ADD_FAILURE() << logs.text();
      return std::nullopt;
    }
    return handle;
  }

  // The answers that session 0 got.
  std::size_t answers_received() const {
    std::size_t answers = 0;
    for (const auto& text : broker.sessions()[0].texts()) answers += text.find(R"("type":"http.response")") != std::string::npos;
    return answers;
  }

 private:
  velk::testing::TempDir site_;
  std::optional<LocalAppServerHandle> server_;
};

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

TEST_F(TunnelConnectionTest, FirstPingGoesOutAtOnce) {
  auto handle = start(config());  // one ping per minute
  ASSERT_TRUE(wait_for_frames(0, 2));
  EXPECT_EQ(broker.sessions()[0].texts().at(1), R"({"type":"ping"})");
  EXPECT_TRUE(logs.contains("sending tunnel ping application_id=app-1"));
}

TEST_F(TunnelConnectionTest, PingsFollowAtTheIntervalAndPongsKeepTheTunnelUp) {
  auto c = config();
  c.timings.ping_interval = 100ms;
  c.timings.idle_limit = 1500ms;
  auto handle = start(c);
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    const auto texts = s[0].texts();
    return std::count(texts.begin(), texts.end(), R"({"type":"ping"})") >= 20;
  }));
  EXPECT_FALSE(handle.is_finished());
}

TEST_F(TunnelConnectionTest, SilentBrokerEndsTheReaderWithTheIdleWarning) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/")}, false));
  auto c = config();
  c.timings.idle_limit = 2s;
  auto handle = start(c);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel WebSocket idle for " +
                            daemon::foundation::duration_debug_text(c.timings.idle_limit) +
                            "; forcing reconnect application_id=app-1"));
  EXPECT_TRUE(logs.contains("stopping tunnel heartbeat application_id=app-1"));
  // The write half was closed with a close frame.
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return !s[0].frames.empty() && s[0].frames.back().kind == BrokerFrame::Kind::Close;
  }));
}

TEST_F(TunnelConnectionTest, BinaryFramesAreIgnoredButRestartTheIdleDeadline) {
  // Six binary frames a quarter of the idle limit apart span one and a half limits; a marker
  // frame after them is only handled while the reader still runs. A busy host would have to hold
  // the broker three quarters of a limit past a pause to end the reader early.
  std::vector<BrokerStep> s{BrokerStep::await_frames(1), BrokerStep::ack("https://x/")};
  for (int i = 0; i < 6; ++i) {
    s.push_back(BrokerStep::pause(500ms));
    s.push_back(BrokerStep::binary("\x01\x02"));
  }
  s.push_back(BrokerStep::text(R"({"type":"marker"})"));
  broker.script(steps(s, false));
  auto c = config();
  c.timings.idle_limit = 2s;
  auto handle = start(c);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_EQ(logs.count("ignoring unexpected binary tunnel frame"), 6u);
  EXPECT_TRUE(logs.contains("ignoring unknown tunnel frame envelope_type=marker"));
  EXPECT_TRUE(logs.contains("tunnel WebSocket idle for " +
                            daemon::foundation::duration_debug_text(c.timings.idle_limit)));
}

// A request of megabytes on a slow link comes in over several idle limits, its bytes arriving all
// along: the broker is not idle, and the tunnel reads the request whole and answers it.
TEST_F(TunnelConnectionTest, AMessageStillComingInKeepsTheTunnelPastTheIdleLimit) {
  auto c = config();
  c.timings.idle_limit = 1500ms;
  auto handle = start(c);
  // The heartbeat's first ping and its pong: from here on only the request comes in.
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    return std::ranges::count(s[0].frames, BrokerFrame::Kind::Text, &BrokerFrame::kind) >= 2;
  }));
  const std::string body(480 * 1024, 'A');
  const auto began = std::chrono::steady_clock::now();
  // About 650 KB, 16 KiB every 150 ms: six seconds, four idle limits.
  const auto request = request_frame("slow", "POST", "/upload", "", nlohmann::json::object(), body);
  ASSERT_TRUE(broker.send_text_in_pieces(0, request, 16 * 1024, 150ms));
  ASSERT_GE(std::chrono::steady_clock::now() - began, 3 * c.timings.idle_limit);
  const auto answers = responses(0, 1, 30s);
  ASSERT_EQ(answers.size(), 1u) << logs.text();
  EXPECT_EQ(answers[0]["requestId"], "slow");
  EXPECT_EQ(logs.count("tunnel WebSocket idle"), 0u);
  EXPECT_EQ(broker.session_count(), 1u);
}

TEST_F(TunnelConnectionTest, WebSocketPingIsAnsweredWithItsPayload) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::ping("P-123")}));
  auto handle = start(config());
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    for (const auto& f : s[0].frames) {
      if (f.kind == BrokerFrame::Kind::Pong) return true;
    }
    return false;
  }));
  const auto sessions = broker.sessions();
  for (const auto& f : sessions[0].frames) {
    if (f.kind == BrokerFrame::Kind::Pong) {
      EXPECT_EQ(f.payload, "P-123");
    }
  }
}

TEST_F(TunnelConnectionTest, PeerCloseEndsTheReader) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::close()}));
  auto handle = start(config());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("INFO velk_tunnel::tunnel_client: tunnel WebSocket closed by peer application_id=app-1"));
}

TEST_F(TunnelConnectionTest, CloseRightAfterTheHandshakeStillGivesAHandle) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::close()}));
  auto handle = start(config());
  EXPECT_FALSE(handle.public_url());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("tunnel WebSocket closed by peer"));
}

TEST_F(TunnelConnectionTest, DroppedConnectionEndsTheReader) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::await_frames(2),
                       BrokerStep::drop()}));
  auto handle = start(config());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("tunnel WebSocket closed by peer") || logs.contains("tunnel read error"));
}

TEST_F(TunnelConnectionTest, ShutdownReturnsOnceTheReaderHasEnded) {
  auto handle = start(config());
  handle.shutdown();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(logs.contains("tunnel cancellation received application_id=app-1"));
  // A ping being sent is let finish in the background, then the heartbeat stops.
  EXPECT_TRUE(eventually([&] { return logs.contains("stopping tunnel heartbeat"); }));
  bool done = false;
  handle.async_shutdown([&] { done = true; });
  EXPECT_TRUE(done);  // already ended: at once
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }));

  // Not once the connection has: with megabytes queued for a slow but steady reader, it drains
  // for seconds after the cancel (up to the end's 10 s limit), and shutdown returns before that,
  // the connection still open and the broker still reading.
  auto draining = queue_answers_for_a_slow_reader(2 * 1024 * 1024, 1);
  ASSERT_TRUE(draining);
  draining->shutdown();
  const bool open = connection_to(cloud.port()) >= 0;
  const bool reading = !broker.sessions()[1].ended;
  EXPECT_TRUE(draining->is_finished());
  EXPECT_TRUE(open) << "shutdown returned only once the connection was closed";
  EXPECT_TRUE(reading) << "shutdown returned only once the broker's connection was over";
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[1].ended; }, 30s));
}

TEST_F(TunnelConnectionTest, DroppedHandleCancelsTheReader) {
  { auto handle = start(config()); }
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel cancellation received application_id=app-1"); }));
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return s[0].ended && !s[0].frames.empty() && s[0].frames.back().kind == BrokerFrame::Kind::Close;
  }));
}

// A peer that reads slowly but steadily when the tunnel ends still gets every answer queued for
// it, then the close frame: only sends that stop moving are cut.
TEST_F(TunnelConnectionTest, AnEndingTunnelLetsASlowReaderTakeEveryQueuedFrameAndTheClose) {
  auto handle = queue_answers_for_a_slow_reader(128 * 1024);
  ASSERT_TRUE(handle);
  handle->shutdown();
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s));
  EXPECT_EQ(answers_received(), 4u);
  const auto session = broker.sessions()[0];
  ASSERT_FALSE(session.frames.empty());
  EXPECT_EQ(session.frames.back().kind, BrokerFrame::Kind::Close);
}

// A peer that reads slowly but steadily, with megabytes of answers queued for it: shutdown
// returns within the end's grace, what is queued drains in the background, and the socket is
// reset at the end's limit however steadily the peer goes on reading.
TEST_F(TunnelConnectionTest, ShutdownReturnsSoonAndTheDrainIsCutAtTheLimitForASlowSteadyReader) {
  // Steady enough that every look of the end sees progress; the answers take about a minute.
  auto handle = queue_answers_for_a_slow_reader(2 * 1024 * 1024);
  ASSERT_TRUE(handle);
  const auto cancelled = std::chrono::steady_clock::now();
  handle->shutdown();
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle->is_finished());
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 60s));
  const auto ended = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::fprintf(stderr, "shutdown returned after %lld ms; the broker's connection ended after %lld ms\n",
               static_cast<long long>(ms(returned - cancelled)), static_cast<long long>(ms(ended - cancelled)));
  // About 2 s, and 10 s: generous bounds for a loaded machine.
  EXPECT_LT(returned - cancelled, 6s);
  EXPECT_LT(ended - cancelled, 20s);
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel end still sending after 10s; resetting the "
                            "connection application_id=app-1"))
      << logs.text();
  EXPECT_LT(answers_received(), 3u);  // cut short
}

// A frame of the tunnel's own that cannot be written (its socket shut for writing, while reading
// still works and the broker keeps its side open) ends the tunnel at once, and the broker sees the
// connection go, rather than a tunnel that reads on and answers nothing until the idle limit.
TEST_F(TunnelConnectionTest, AFailedWriteOfItsOwnFramesEndsTheTunnel) {
  auto script = steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/")});
  script.hold_after_end_of_stream = true;
  broker.script(script);
  auto c = config();
  c.timings.ping_interval = 100ms;
  auto handle = start(c);
  ASSERT_TRUE(wait_for_frames(0, 2));  // the handshake frame and the first ping
  const int fd = connection_to(cloud.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }, 10s)) << logs.text();
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel WebSocket send failed; forcing reconnect "
                            "application_id=app-1"))
      << logs.text();
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 10s));
}

// A broker that closes with dozens of answers queued for it (it stopped reading, then reads
// again to see its close answered): the answers the close left unsent are said once, with their
// count, not one warning each; each answer either reached the broker or is in that count.
TEST_F(TunnelConnectionTest, AnswersDroppedByTheBrokersCloseAreSaidOnceWithTheirCount) {
  velk::testing::TempDir site;
  // Larger together than the sockets' buffers hold, so most wait in the tunnel's queue.
  site.write("page.bin", std::string(512 * 1024, 'p'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  broker.script(stalled);
  auto handle = start(config(server->port()));
  constexpr std::size_t kRequests = 40;
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(broker.send_text(0, request_frame("r" + std::to_string(i), "GET", "/page.bin")));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("proxied tunnel request to local app") >= kRequests; }));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].reading_stopped; }));
  ASSERT_TRUE(broker.send_close(0));
  ASSERT_TRUE(broker.resume_reading(0));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s));
  const std::string dropped = "WARN velk_tunnel::tunnel_client: tunnel connection closed with answers still queued; "
                              "dropped them application_id=app-1 dropped=";
  ASSERT_TRUE(eventually([&] { return logs.contains(dropped); }, 10s)) << logs.text();
  // An answer made after the close (its body still being read then) is dropped as it comes, and
  // said in the debug log.
  const auto accounted = [&] {
    std::size_t count = answers_received();
    for (const auto& line : logs.lines()) {
      if (const auto at = line.find(" dropped="); at != std::string::npos) count += std::stoul(line.substr(at + 9));
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return accounted() == kRequests; }, 10s)) << accounted() << "\n" << logs.text();
  EXPECT_EQ(logs.count(dropped), 1u);
  EXPECT_EQ(logs.count("failed to write tunnel response frame"), 0u);
  EXPECT_LT(answers_received(), kRequests / 2);
}

}  // namespace
}  // namespace velk::tunnel
