#pragma once
// Tests of requests forwarded through a whole tunnel: a tunnel to a local app, its requests sent
// and their answers collected by id, and a broker that holds a large answer unread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/foundation/base64.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/raw_http_peer.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using velk::testing::RawHttpAnswer;
using velk::testing::RawHttpPeer;

inline std::string decoded_body(const Json& response) {
  if (!response.contains("bodyBase64")) return "";
  auto body = daemon::foundation::base64_decode(response["bodyBase64"].get<std::string>());
  EXPECT_TRUE(body);
  return body ? *body : "";
}

// Forwarding through the whole tunnel: the broker sends "http.request" frames and collects the
// "http.response" frames.
class ForwardingTest : public TunnelTest {
 protected:
  TunnelHandle open(std::uint16_t local_port, TunnelTimings timings = quiet_timings()) {
    auto c = config(local_port);
    c.timings = timings;
    auto handle = start(c);
    sessions_ = broker.session_count();
    return handle;
  }

  // Sends the frames on the newest session and returns the answers by request id.
  std::map<std::string, Json> exchange(const std::vector<std::string>& frames, std::size_t answers,
                                       std::chrono::milliseconds timeout = 20s) {
    const std::size_t session = sessions_ - 1;
    const std::size_t before = responses(session, 0).size();
    for (const auto& f : frames) EXPECT_TRUE(broker.send_text(session, f));
    std::map<std::string, Json> out;
    for (auto& r : responses(session, before + answers, timeout)) out[r["requestId"].get<std::string>()] = r;
    EXPECT_EQ(out.size(), before + answers);
    return out;
  }

  // A tunnel whose broker stops reading after its first bytes, with `answer_bytes` of room and one
  // request forwarded at a time: a request for `big` has its large answer read first, and its
  // frame, which the broker never takes, holds that room. A later request reaches the local server
  // only once the one before it was read whole, so its "request_id=" line shows that every earlier
  // one got room while the large answer held its own.
  // A short `send_limit` bounds the wait for that answer's head too, which is then not waited for.
  TunnelHandle open_behind_a_large_answer(std::uint16_t local_port, std::size_t answer_bytes, const std::string& big,
                                          std::chrono::milliseconds send_limit = 60s, const std::string& id = "big") {
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    broker.script(stalled);
    auto timings = quiet_timings();
    timings.forwarding.send_limit = send_limit;
    timings.forwarding.answer_bytes = answer_bytes;
    timings.forwarding.requests_at_once = 1;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    timings.forwarding.streamed_above = SIZE_MAX;
    auto handle = open(local_port, timings);
    EXPECT_TRUE(broker.send_text(sessions_ - 1, request_frame(id, "GET", big)));
    if (send_limit >= 60s) {
      EXPECT_TRUE(eventually([&] { return logs.contains(head_line(id)); }));
    }
    return handle;
  }

  static std::string head_line(const std::string& id) { return "request_id=" + id + " path="; }

  // The large answer's frame never went out: the room it holds was held throughout.
  void expect_large_answer_still_held(const std::string& id = "big") const {
    // Its frame may go out after the small answers that came later: the broker stops reading then.
    EXPECT_TRUE(broker.wait_for([&](const auto& s) { return s.size() == sessions_ && s.back().reading_stopped; }, 60s));
    const auto sessions = broker.sessions();
    ASSERT_EQ(sessions.size(), sessions_);
    for (const auto& text : sessions.back().texts()) EXPECT_EQ(text.find("\"requestId\":\"" + id + "\""), std::string::npos);
  }

  std::size_t sessions_ = 0;
};

inline void expect_error_answer(const Json& answer, int status, const std::string& message) {
  EXPECT_EQ(answer["statusCode"], status) << answer.dump();
  EXPECT_EQ(answer["headers"], Json({{"content-type", "text/plain"}})) << answer.dump();
  EXPECT_EQ(decoded_body(answer), message);
}

}  // namespace velk::tunnel
