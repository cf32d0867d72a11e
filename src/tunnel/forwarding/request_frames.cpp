// A request's frame made the local request the forwarding client sends, and the local answer made
// its "http.response" frame: the header fields that are forwarded and relayed, the checks of their
// names and values, and the tunnel's own error answers.
#include "tunnel/forwarding/request_frames.h"

#include <algorithm>
#include <array>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/text.h"

namespace velk::tunnel {

using daemon::foundation::ascii_lower;

namespace {

constexpr std::array<std::string_view, 9> kHopByHopRequestHeaders = {
    "host", "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",   "trailer",    "transfer-encoding", "upgrade"};

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control bytes other than TAB may not appear in a request header value.
bool is_valid_request_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Relayed response values hold visible ASCII, space and TAB only.
bool is_relayable_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Whole milliseconds since `started`.
long long elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(daemon::foundation::current_clock().steady_now() -
                                                               started)
      .count();
}

// The bytes a Base64 text decodes to, when it is well formed.
std::size_t decoded_size(std::string_view text) {
  std::size_t size = text.size() / 4 * 3;
  for (std::size_t i = 0; i < 2 && size > 0 && text[text.size() - 1 - i] == '='; ++i) --size;
  return size;
}

const std::string kTooManyFieldsText =
    "velk tunnel: more than " + std::to_string(kMaxRequestHeaderFields) + " request header fields";

}  // namespace

namespace request_parts {

const ErrorAnswer kTooManyFields{431, kTooManyFieldsText};

std::expected<LocalRequest, std::string> build_local_request(std::string method, std::string url,
                                                             RequestHeaders& headers,
                                                             std::optional<std::string> body) {
  LocalRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  const std::size_t body_size = request.body ? request.body->size() : 0;
  for (auto& [name, values] : headers) {
    if (should_skip_inbound_header(name)) continue;
    if (!is_http_token(name)) return std::unexpected("invalid HTTP header name: " + name);
    const std::string lower = ascii_lower(name);
    for (auto& value : values) {
      if (!is_valid_request_value(value)) return std::unexpected("invalid HTTP header value for " + lower);
      // The client frames the body itself; a length that disagrees with it would desynchronise the
      // local connection, so it is refused, and one that agrees is left to the client.
      if (lower == "content-length") {
        if (value != std::to_string(body_size)) {
          return std::unexpected("content-length " + value + " does not match the body of " +
                                 std::to_string(body_size) + " bytes");
        }
        continue;
      }
      request.headers.emplace_back(lower, std::move(value));
    }
  }
  return request;
}

std::size_t held_request_cost(const TunnelRequestEnvelope& request) {
  std::size_t size = kHeldRequestCost + request.request_id.size() + request.method.size() + request.path.size() +
                     request.query.size();
  for (const auto& [name, values] : request.headers) {
    size += kHeaderNameCost;
    for (const auto& value : values) size += kHeaderValueCost + name.size() + value.size();
  }
  if (request.body_base64) size += decoded_size(*request.body_base64);
  return size;
}

ResponseHeaders relayed_headers(const HeaderLines& lines) {
  ResponseHeaders headers;
  for (const auto& [name, value] : lines) {
    std::string lower = ascii_lower(name);
    if (should_skip_outbound_header(lower) || !is_relayable_value(value)) continue;
    headers.insert_or_assign(std::move(lower), value);
  }
  return headers;
}

OutgoingFrame response_frame(const std::string& request_id, LocalResponse response,
                             const ResponseFrameLayout& layout, std::chrono::steady_clock::time_point started) {
  using Outcome = LocalResponse::Outcome;
  switch (response.outcome) {
    case Outcome::Unreachable: {
      log_event(log::Level::Warn, "local app fetch failed",
                {{"error", response.error}, {"elapsed_ms", std::to_string(elapsed_ms(started))}});
      return error_frame(request_id, kLocalAppUnreachable);
    }
    case Outcome::Timeout:
      log_event(log::Level::Warn, "local app fetch timed out");
      return error_frame(request_id, kLocalAppTimeout);
    case Outcome::ReadFailed:
      log_event(log::Level::Warn, "failed to read local app response body", {{"error", response.error}});
      return error_frame(request_id, kReadFailed);
    case Outcome::TooLarge:
      log_event(log::Level::Warn, "local app response exceeds tunnel cap",
                {{"size", std::to_string(response.body_size)}});
      return error_frame(request_id, kTooLarge);
    case Outcome::Complete:
    case Outcome::Streamed:
      break;
  }
  if (!response.placed) {
    return {response_frame_text(request_id, response.status, relayed_headers(response.headers), response.body), {},
            std::move(response.room)};
  }
  // The body lies in its frame; it is encoded there when the frame's turn to be written comes.
  OutgoingFrame frame{std::move(response.body), {}, std::move(response.room)};
  if (layout.body_size > 0) frame.finish = [layout](std::string& text) { finish_response_frame(text, layout); };
  return frame;
}

}  // namespace request_parts

bool should_skip_inbound_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(kHopByHopRequestHeaders.begin(), kHopByHopRequestHeaders.end(), lower) !=
         kHopByHopRequestHeaders.end();
}

bool should_skip_outbound_header(std::string_view name) {
  return name != "host" && std::find(kHopByHopRequestHeaders.begin(), kHopByHopRequestHeaders.end(), name) !=
                               kHopByHopRequestHeaders.end();
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace velk::tunnel
