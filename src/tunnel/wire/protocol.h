#pragma once
// The frames of the tunnel: one compact JSON object per WebSocket text message, its "type"
// saying what it is. The device writes "handshake", "http.response", "ping" and "pong"; it reads
// "handshake.ack", "http.request", "ping" and "pong".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace velk::tunnel {

using RequestHeaders = std::map<std::string, std::vector<std::string>>;
using ResponseHeaders = std::map<std::string, std::string>;

inline constexpr std::string_view kHandshakeType = "handshake";
inline constexpr std::string_view kHandshakeAckType = "handshake.ack";
inline constexpr std::string_view kPingType = "ping";
inline constexpr std::string_view kPongType = "pong";
inline constexpr std::string_view kRequestType = "http.request";
inline constexpr std::string_view kResponseType = "http.response";

struct HandshakeFrame {
  std::string type{kHandshakeType};
  std::string application_id;
  std::string device_id;

  static HandshakeFrame make(std::string application_id, std::string device_id);
};

// The broker's acknowledgement; read from an object, or from an array of at most two values.
struct HandshakeAckFrame {
  std::string type;
  std::optional<std::string> public_url;
};

// The first pass of every inbound frame.
struct EnvelopeType {
  std::string type;
};

// A frame that is only its type: {"type":"ping"} and {"type":"pong"}.
struct TypeOnlyFrame {
  std::string type;
};

struct TunnelRequestEnvelope {
  std::string type;
  std::string request_id;
  std::string method;
  std::string path;
  std::string query;
  RequestHeaders headers;                  // a name given twice keeps its later array
  std::optional<std::string> body_base64;  // absent or null: no body
  std::int32_t body_length = 0;            // read, never used: the body is what body_base64 holds
};

// Of a request envelope, only what its refusal needs.
struct TunnelRequestId {
  std::string request_id;
};

struct TunnelResponseEnvelope {
  std::string type{kResponseType};
  std::string request_id;
  std::int32_t status_code = 0;
  std::optional<ResponseHeaders> headers;
  std::optional<std::string> body_base64;

  // Headers always present ({} when empty); no "bodyBase64" without a body text.
  static TunnelResponseEnvelope make(std::string request_id, std::int32_t status_code, ResponseHeaders headers,
                                     std::optional<std::string> body_base64);
  // A text/plain answer whose body is the message.
  static TunnelResponseEnvelope error(std::string request_id, std::int32_t status_code, std::string_view message);
};

// Compact JSON texts of the frames the device writes.
std::string frame_text(const HandshakeFrame& frame);
std::string frame_text(const TunnelResponseEnvelope& envelope);
std::string ping_frame_text();
std::string pong_frame_text();

// The "http.response" frame of a body given as bytes: its Base64 is written straight into the
// frame text, byte for byte what frame_text(make(..., base64 of body)) gives.
std::string response_frame_text(std::string_view request_id, std::int32_t status_code,
                                 const ResponseHeaders& headers, std::string_view body);

// An "http.response" frame laid out before its body is read: the text response_frame_text gives,
// except that the raw body goes at `body_at`, at the end of the room its Base64 takes, until
// finish_response_frame encodes it where it lies. Queued answers thus hold their bodies at their
// own size, and no body is copied.
struct ResponseFrameLayout {
  std::size_t base64_at = 0;
  std::size_t body_at = 0;
  std::size_t body_size = 0;
  std::size_t encoded = 0;  // body bytes already encoded in place, whole groups of three
};
// The frame's text at its full length: all but the room of the Base64 written.
std::string response_frame_room(std::string_view request_id, std::int32_t status_code, const ResponseHeaders& headers,
                                std::size_t body_size, ResponseFrameLayout& layout);
// The same written into `out`, its bytes dropped and its room kept, so a reused buffer costs no
// fresh pages.
void response_frame_room(std::string& out, std::string_view request_id, std::int32_t status_code,
                         const ResponseHeaders& headers, std::size_t body_size, ResponseFrameLayout& layout);
// About the length of that frame's text (more where its strings need escapes).
std::size_t response_frame_room_estimate(std::string_view request_id, const ResponseHeaders& headers,
                                         std::size_t body_size);
// Encodes the whole groups of the first `have` body bytes not encoded yet, while the rest is
// still to come.
void encode_response_body_so_far(std::string& text, ResponseFrameLayout& layout, std::size_t have);
// Encodes what is left of the body put at `layout.body_at`; the text is then complete.
void finish_response_frame(std::string& text, const ResponseFrameLayout& layout);

// The same frame written as its body comes: its text up to the body's Base64 (`"bodyBase64":"`
// included), then the Base64 in whole groups, then kResponseFrameStreamTail. For a body that is not
// empty, the bytes are those of response_frame_text.
std::string response_frame_stream_head(std::string_view request_id, std::int32_t status_code,
                                       const ResponseHeaders& headers);
inline constexpr std::string_view kResponseFrameStreamTail = "\"}";

// More header fields than a careful HTTP server takes (Apache httpd's LimitRequestFields): a
// request with more is refused before its headers are read into fields. A name counts as many
// fields as it has values, and one when it has none.
inline constexpr std::size_t kMaxRequestHeaderFields = 100;

// The header fields of an "http.request" frame's text, counted without reading them into
// fields, up to `limit` + 1; none when the text does not read as an object that far (the whole
// read says why).
std::optional<std::size_t> count_request_header_fields(std::string_view text, std::size_t limit);

// The reads of one inbound text frame: its type, then for a request its header fields counted,
// then its envelope.
struct InboundFrame {
  enum class Kind {
    Unparseable,       // not read as an object with a text "type"; `error` says why
    MalformedRequest,  // "http.request" that does not read as a request envelope; `error` says why
    Request,           // `request` holds the envelope
    TooManyFields,     // "http.request" past kMaxRequestHeaderFields: `request` holds only its
                       // id, `header_fields` how many were counted
    Typed,             // any other type text, in `type`, for the caller to act on or ignore
  };
  Kind kind = Kind::Unparseable;
  std::string type;
  std::string error;
  std::optional<TunnelRequestEnvelope> request;
  std::size_t header_fields = 0;
};
InboundFrame read_inbound_frame(std::string_view text);
// The same for a text the caller gives up: a request's long body takes over its buffer rather
// than a copy, and `text` is left empty then.
InboundFrame read_inbound_frame_taking(std::string& text);

// The acknowledgement of the connection's first message: none unless the text reads as a
// HandshakeAckFrame whose type is exactly "handshake.ack".
std::optional<HandshakeAckFrame> read_handshake_ack(std::string_view text);

}  // namespace velk::tunnel

template <>
struct velk::common::json::Record<velk::tunnel::HandshakeFrame> {
  using T = velk::tunnel::HandshakeFrame;
  static constexpr std::string_view name = "HandshakeFrame";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type), required("applicationId", &T::application_id),
                      required("deviceId", &T::device_id)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::HandshakeAckFrame> {
  using T = velk::tunnel::HandshakeAckFrame;
  static constexpr std::string_view name = "HandshakeAckFrame";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type), optional("publicUrl", &T::public_url)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::EnvelopeType> {
  using T = velk::tunnel::EnvelopeType;
  static constexpr std::string_view name = "EnvelopeType";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::TypeOnlyFrame> {
  using T = velk::tunnel::TypeOnlyFrame;
  static constexpr std::string_view name = "TypeOnlyFrame";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::TunnelRequestEnvelope> {
  using T = velk::tunnel::TunnelRequestEnvelope;
  static constexpr std::string_view name = "TunnelRequestEnvelope";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type),         required("requestId", &T::request_id),
                      required("method", &T::method),     required("path", &T::path),
                      required("query", &T::query),       required("headers", &T::headers),
                      optional("bodyBase64", &T::body_base64), required("bodyLength", &T::body_length)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::TunnelRequestId> {
  using T = velk::tunnel::TunnelRequestId;
  static constexpr std::string_view name = "TunnelRequestEnvelope";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("requestId", &T::request_id)};
  }
};

template <>
struct velk::common::json::Record<velk::tunnel::TunnelResponseEnvelope> {
  using T = velk::tunnel::TunnelResponseEnvelope;
  static constexpr std::string_view name = "TunnelResponseEnvelope";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("type", &T::type), required("requestId", &T::request_id),
                      required("statusCode", &T::status_code), optional("headers", &T::headers),
                      optional("bodyBase64", &T::body_base64)};
  }
};
