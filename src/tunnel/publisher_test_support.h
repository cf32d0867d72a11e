#pragma once
// Tests of the publisher: a fresh registry per test against the fake cloud's tunnel broker, a
// project folder, and the local server ports read back from the log.

#include <regex>
#include <vector>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_client.h"
#include "testing/temp_dir.h"
#include "tunnel/publisher.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {

class PublisherTest : public TunnelTest {
 protected:
  PublisherTest() { project.write("hello.txt", "hello from the folder"); }

  // Short polls and back-offs: one back-off second is a millisecond.
  static SupervisorTimings fast_timings() {
    SupervisorTimings t;
    t.poll_interval = std::chrono::milliseconds(20);
    t.backoff_unit = std::chrono::milliseconds(1);
    return t;
  }

  TunnelResult<std::optional<std::string>> publish(const std::string& application_id = "app-1") {
    auto c = config();
    c.application_id = application_id;
    return manager.publish_sync(std::move(c), project.path());
  }

  // The ports of "started local app server", in start order.
  std::vector<std::uint16_t> server_ports() const {
    static const std::regex kAddr("started local app server .* local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::vector<std::uint16_t> ports;
    for (const auto& line : logs.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kAddr)) ports.push_back(static_cast<std::uint16_t>(std::stoi(m[1])));
    }
    return ports;
  }

  // The body of the "http.response" that session `index` gets for a GET of `path`.
  std::string fetch_through(std::size_t index, const std::string& path, const std::string& id) {
    std::size_t before = 0;
    for (const auto& json : responses(index, 0)) before += json.value("requestId", "") == id ? 1 : 0;
    if (!broker.send_text(index, request_frame(id, "GET", path))) return "<session gone>";
    std::string body = "<no answer>";
    broker.wait_for([&](const auto& s) {
      for (const auto& text : s[index].texts()) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object() || json.value("requestId", "") != id) continue;
        auto decoded = daemon::foundation::base64_decode(json.value("bodyBase64", ""));
        body = decoded ? *decoded : "<bad base64>";
        return true;
      }
      return false;
    });
    return body;
  }

  // Line positions of the texts in the log, in the order given; -1 for a missing one.
  std::vector<int> positions(const std::vector<std::string>& texts) const {
    const auto lines = logs.lines();
    std::vector<int> out;
    for (const auto& text : texts) {
      int at = -1;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
          at = static_cast<int>(i);
          break;
        }
      }
      out.push_back(at);
    }
    return out;
  }

  // True when both texts are logged and the first comes first.
  bool sorted_before(const std::string& first, const std::string& second) const {
    const auto at = positions({first, second});
    return at[0] >= 0 && at[1] > at[0];
  }

  velk::testing::TempDir project;
  ApplicationPublisherManager manager{fast_timings()};
};

}  // namespace velk::tunnel
