#pragma once
// One HTTP/1.1 exchange over a plain loopback socket, with the request written byte for byte (so
// targets such as "/../../etc/passwd" reach the server as written) and the answer read to the
// end of the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::testing {

struct RawHttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // lower-case name
};

// Sends "{method} {target} HTTP/1.1" with a Host header, "Connection: close" and `header_lines`
// (each ending in CRLF), then reads the answer until the server closes. Nothing when the connection
// is refused or the answer is not HTTP.
std::optional<RawHttpReply> raw_http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                                              std::string_view header_lines = {});

// True when a TCP connection to 127.0.0.1:port is refused.
bool loopback_port_refuses(std::uint16_t port);

}  // namespace velk::testing
