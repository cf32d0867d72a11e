#pragma once
// Tests of a tunnel's connection: the broker's scripts, and a tunnel with answers queued for a
// broker that reads slowly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_tunnel_broker.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {

using velk::testing::BrokerFrame;
using velk::testing::BrokerScript;
using velk::testing::BrokerStep;
using namespace std::chrono_literals;

inline BrokerScript steps(std::vector<BrokerStep> s, bool answer_pings = true) {
  BrokerScript script;
  script.steps = std::move(s);
  script.answer_pings = answer_pings;
  return script;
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

}  // namespace velk::tunnel
