#pragma once
// A request's frame made the local request the forwarding client sends, and the local answer made
// its "http.response" frame or the tunnel's own error answer; private to request_frames.cpp and
// request_forwarding.cpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/log.h"
#include "tunnel/forwarding/request_forwarding.h"

namespace velk::tunnel::request_parts {

namespace log = daemon::foundation::log;

// The longest name or value of a forwarded header field: Beast holds each, with its CRLF, at a
// 16-bit offset.
inline constexpr std::size_t kLargestForwardedField = 64 * 1024 - 3;

inline void log_event(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(level, kTunnelClientTarget, message, fields);
}

// The answers the tunnel makes itself, text/plain.
inline constexpr ErrorAnswer kLocalAppUnreachable{502, "velk tunnel: local app unreachable"};
inline constexpr ErrorAnswer kLocalAppTimeout{504, "velk tunnel: local app timeout"};
inline constexpr ErrorAnswer kReadFailed{502, "velk tunnel: failed to read local response"};
inline constexpr ErrorAnswer kTooLarge{502, "velk tunnel: local response too large"};
inline constexpr ErrorAnswer kTunnelBusy{503, "velk tunnel: tunnel busy"};
inline constexpr ErrorAnswer kBadLocalUrl{502, "velk tunnel: failed to build local app URL"};
inline constexpr ErrorAnswer kBadMethod{502, "velk tunnel: invalid HTTP method"};
inline constexpr ErrorAnswer kBadBody{502, "velk tunnel: invalid request body"};
inline constexpr ErrorAnswer kBadLocalRequest{502, "velk tunnel: failed to build local request"};
inline constexpr ErrorAnswer kFieldTooLarge{431, "velk tunnel: request header field larger than 64 KiB"};
extern const ErrorAnswer kTooManyFields;

// Held as the id (which may be megabytes long) and the answer until it is written.
inline OutgoingFrame error_frame(std::string request_id, const ErrorAnswer& answer) {
  OutgoingFrame frame{std::move(request_id), {}};
  frame.error = &answer;
  return frame;
}

// The request as the client sends it, the headers moved out of `headers`, or the text of the
// reason it cannot be built.
std::expected<LocalRequest, std::string> build_local_request(std::string method, std::string url,
                                                             RequestHeaders& headers,
                                                             std::optional<std::string> body);

// What holding a request costs the tunnel: its texts and decoded body (a header's name with each
// of its values, as the local request keeps it), and the fixed costs of the request and of each
// header name and value.
std::size_t held_request_cost(const TunnelRequestEnvelope& request);

// The response headers that are relayed: names in lower case, hop-by-hop ones and values outside
// visible ASCII dropped; of a repeated name the last value.
ResponseHeaders relayed_headers(const HeaderLines& lines);

// The frame of a local answer: the answer's own, or the tunnel's error answer for its outcome.
OutgoingFrame response_frame(const std::string& request_id, LocalResponse response,
                             const ResponseFrameLayout& layout, std::chrono::steady_clock::time_point started);

}  // namespace velk::tunnel::request_parts
