#pragma once
// Where a tunnel connects and what it signs: the WebSocket URL from the cloud's base URL, the
// signed path, the percent-encoding of the ids, and the check of a device header value.

#include <cstdint>
#include <string>
#include <string_view>

#include "tunnel/wire/tunnel_error.h"

namespace velk::tunnel {

// A parsed tunnel URL and what connecting to it needs.
struct WsUrl {
  std::string text;  // the serialised URL
  bool secure = false;  // wss
  std::string host;     // as dialed: no brackets around an IPv6 address
  bool host_is_ip = false;
  std::uint16_t port = 0;  // the URL's port, else 443 for wss and 80 for ws
  std::string host_header;  // the URL's host and, when it names one, port
  std::string target;       // path and query
};

inline constexpr std::string_view kTunnelPathPrefix = "/api/v1/tunnel/devices/";

// The base trimmed and stripped of trailing "/", "https://" to "wss://" or "http://" to "ws://",
// then the tunnel path with both ids encoded. Config errors: a base of another scheme, or a URL
// that does not parse.
TunnelResult<WsUrl> build_ws_url(std::string_view base_url, std::string_view device_id,
                                 std::string_view application_id);

// "/api/v1/tunnel/devices/{device}/connect?applicationId={application}", both ids encoded.
std::string build_request_path(std::string_view device_id, std::string_view application_id);

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte becomes "%XX" (upper-case hex).
std::string url_encode_path_segment(std::string_view text);

// The text as a header value: refused (handshake error) when it holds a control byte other than TAB.
TunnelResult<std::string> header_value(std::string_view text);

}  // namespace velk::tunnel
