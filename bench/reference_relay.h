#pragma once
// The yardstick of the tunnel benchmark: a minimal relay doing the tunnel's work, one request at
// a time on one thread. It connects to the broker with the same signed upgrade, sends the
// handshake frame and one ping, then for each "http.request" frame GETs the path from the local
// server on one keep-alive connection, Base64s the answer into one "http.response" text frame and
// sends it. No heartbeat, no limits, no redirects: the least a relay can do with this frame format.

#include <cstdint>
#include <memory>
#include <string>

namespace velk::bench {

struct ReferenceRelaySettings {
  std::string cloud_api_base_url;  // http://127.0.0.1:port
  std::string device_id;
  std::string application_id;
  std::string credential;
  std::uint16_t local_port = 0;
};

class ReferenceRelay {
 public:
  // Relays on a thread of its own until the broker closes the connection.
  explicit ReferenceRelay(ReferenceRelaySettings settings);
  // Waits for that thread: stop the broker first.
  ~ReferenceRelay();
  ReferenceRelay(const ReferenceRelay&) = delete;
  ReferenceRelay& operator=(const ReferenceRelay&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::bench
