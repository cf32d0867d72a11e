#pragma once
// Tests of a running tunnel: the fake cloud with its tunnel broker, a tunnel runtime, a device
// credential the cloud accepts, every log line, and timings scaled down from the defaults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/foundation/log.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "tunnel/connection/connection.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

// The Python the brokers written in Python run on.
inline constexpr const char* kPython = "/usr/bin/python3";

// This process's one TCP connection to `port` on loopback: its descriptor, or -1.
inline int connection_to(std::uint16_t port) {
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() { daemon::foundation::log::set_filter("debug"); }
  ~TunnelTest() override { daemon::foundation::log::set_filter("info"); }

  // Long enough never to fire unless a test shortens them, on a busy host too.
  static TunnelTimings quiet_timings() {
    TunnelTimings t;
    t.ack_wait = std::chrono::seconds(10);
    t.idle_limit = std::chrono::seconds(60);
    t.ping_interval = std::chrono::seconds(60);
    t.connect_limit = std::chrono::seconds(10);
    t.forwarding.request_limit = std::chrono::seconds(10);
    t.forwarding.send_limit = std::chrono::seconds(10);
    return t;
  }

  TunnelClientConfig config(std::uint16_t local_port = 1) const {
    TunnelClientConfig c;
    c.cloud_api_base_url = cloud.base_url();
    c.application_id = "app-1";
    c.device_id = "dev-1";
    c.device_credential = credential;
    c.local_port = local_port;
    c.timings = quiet_timings();
    c.answer_spill_folder = runtime_folder.path();
    return c;
  }

  TunnelHandle start(TunnelClientConfig c) {
    auto handle = start_tunnel_blocking(runtime, std::move(c));
    if (!handle) ADD_FAILURE() << handle.error().to_string();
    return std::move(*handle);
  }

  // Polls `ready` until it holds; false after `timeout`.
  template <class Ready>
  static bool eventually(Ready ready, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until session `index` has at least `count` frames of any kind.
  bool wait_for_frames(std::size_t index, std::size_t count) const {
    return broker.wait_for([&](const auto& s) { return s.size() > index && s[index].frames.size() >= count; });
  }

  // Waits until session `index` has `count` "http.response" frames; returns them parsed. Each
  // frame is parsed once, as it comes: the check runs under the broker's lock on every frame, and
  // parsing them all each time would slow the broker's reading as they pile up.
  std::vector<nlohmann::json> responses(std::size_t index, std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::vector<nlohmann::json> out;
    std::size_t looked = 0;
    broker.wait_for([&](const auto& s) {
      if (s.size() <= index) return false;
      const auto& frames = s[index].frames;
      for (; looked < frames.size(); ++looked) {
        if (frames[looked].kind != velk::testing::BrokerFrame::Kind::Text) continue;
        auto json = nlohmann::json::parse(frames[looked].payload, nullptr, false);
        if (json.is_object() && json.value("type", "") == "http.response") out.push_back(std::move(json));
      }
      return out.size() >= count;
    }, timeout);
    return out;
  }

  static std::string request_frame(const std::string& id, const std::string& method, const std::string& path,
                                   const std::string& query = "", nlohmann::json headers = nlohmann::json::object(),
                                   std::optional<std::string> body_base64 = std::nullopt) {
    nlohmann::ordered_json frame = {{"type", "http.request"}, {"requestId", id}, {"method", method},
                                    {"path", path},           {"query", query},  {"headers", headers}};
    if (body_base64) frame["bodyBase64"] = *body_base64;
    frame["bodyLength"] = 0;
    return frame.dump();
  }

  velk::testing::FakeCloud cloud;
  velk::testing::FakeTunnelBroker& broker = cloud.tunnel_broker();
  std::string credential = cloud.issue_credential();
  velk::testing::LogCapture logs;
  // Where large answers wait for their turn, as in the daemon's runtime folder.
  velk::testing::TempDir runtime_folder;
  TunnelRuntime runtime{2, "velk-tunnel-test"};
};

}  // namespace velk::tunnel
