#pragma once
// The yardstick of the tunnel benchmark: a careful synchronous relay doing the tunnel's work, one
// request at a time on one thread. It connects to the broker with the same signed upgrade and TCP
// no-delay, sends the handshake frame and one ping, then for each "http.request" frame GETs the
// path from the local server on one keep-alive connection and answers with the same
// "http.response" text frame the tunnel sends. Its buffers (body, frame) are kept from one answer
// to the next, the body is Base64-encoded by the table coder, and a frame is masked in place and
// written with its header in one call. No heartbeat, no limits, no redirects.

#include <cstdint>
#include <string>

namespace velk::bench {

struct ReferenceRelaySettings {
  std::string cloud_api_base_url;  // http://127.0.0.1:port
  std::string device_id;
  std::string application_id;
  std::string credential;
  std::uint16_t local_port = 0;
};

// Relays until the broker closes the connection; false when it could not connect.
bool run_reference_relay(const ReferenceRelaySettings& settings);

}  // namespace velk::bench
