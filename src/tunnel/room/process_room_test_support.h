#pragma once
// Tests of the room all tunnels share, run through tunnels: a room of a test's size, the tunnels
// opened on it against the fake broker, the requests sent to them and the answers read back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel::room_test_support {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;

class ProcessRoomTest : public TunnelTest {
 protected:
  ~ProcessRoomTest() override {
    // A sender still held by a daemon that does not read is let go.
    broker.stop();
    for (auto& sender : senders) sender.join();
  }

  // A broker that stops reading in the middle of an 8 MiB answer.
  static velk::testing::BrokerScript stalled_script() {
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    return stalled;
  }

  // The local apps hold answers for as long as a test needs, on a busy host too, unless a test
  // puts the limit under test.
  std::size_t open(std::uint16_t local_port, std::chrono::milliseconds send_limit = 600s,
                   std::size_t requests_at_once = 64) {
    auto c = config(local_port);
    c.timings.pool_hold_limit = pool_hold_limit;
    // A tunnel left quiet, or stalled, while the others are flooded is not ended as idle.
    c.timings.idle_limit = 600s;
    c.timings.forwarding.process_room = room;
    c.timings.forwarding.send_limit = send_limit;
    c.timings.forwarding.request_limit = 600s;
    c.timings.forwarding.requests_at_once = requests_at_once;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    c.timings.forwarding.streamed_above = SIZE_MAX;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // A POST of `bytes` to `path`.
  static std::string post(const std::string& id, const std::string& path, std::size_t bytes) {
    return request_frame(id, "POST", path, "", nlohmann::json::object(),
                         daemon::foundation::base64_encode(std::string(bytes, 'b')));
  }

  // The answer of `session` for `id`, once it came (null when none came within `timeout`). Each
  // frame is looked at once: the check runs under the broker's lock on every frame.
  nlohmann::json answer(std::size_t session, const std::string& id, std::chrono::milliseconds timeout = 60s) {
    nlohmann::json found;
    std::size_t looked = 0;
    broker.wait_for([&](const auto& s) {
      for (const auto& frames = s[session].frames; looked < frames.size(); ++looked) {
        if (frames[looked].kind != velk::testing::BrokerFrame::Kind::Text) continue;
        auto json = nlohmann::json::parse(frames[looked].payload, nullptr, false);
        if (json.is_object() && json.value("requestId", "") == id) {
          found = std::move(json);
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  // Whether `session` has an answer for `id` now.
  bool answered(std::size_t session, const std::string& id) const {
    for (const auto& text : broker.sessions()[session].texts()) {
      if (text.find(R"("requestId":")" + id + "\"") != std::string::npos) return true;
    }
    return false;
  }

  // Another tunnel that holds its part and 6 MiB of the pool of a 16 MiB room shared by two, in a
  // request its app holds (released when the test ends); returns its app.
  std::unique_ptr<RawHttpPeer> draw_the_pool() {
    auto app = std::make_unique<RawHttpPeer>();
    app->answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
    const std::size_t b = open(app->port());
    EXPECT_TRUE(broker.send_text(b, post("b", "/held", 10 << 20)));
    EXPECT_TRUE(app->wait_for_requests(1, 60s));
    return app;
  }

  // Frames kept without their bodies.
  void condense() {
    broker.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  // The room of four tunnels: each guaranteed 8 MiB, and 32 MiB shared.
  std::shared_ptr<ProcessRoom> room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
  // A stalled tunnel holding pool room others wait for ends only where a test puts that under test.
  std::chrono::milliseconds pool_hold_limit = 600s;
  std::vector<TunnelHandle> handles;
  std::vector<std::thread> senders;
};

}  // namespace velk::tunnel::room_test_support
