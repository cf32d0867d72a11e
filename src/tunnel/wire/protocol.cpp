#include "tunnel/wire/protocol.h"

#include <algorithm>

#include "daemon/foundation/base64.h"

namespace velk::tunnel {

namespace json = common::json;

HandshakeFrame HandshakeFrame::make(std::string application_id, std::string device_id) {
  HandshakeFrame frame;
  frame.application_id = std::move(application_id);
  frame.device_id = std::move(device_id);
  return frame;
}

TunnelResponseEnvelope TunnelResponseEnvelope::make(std::string request_id, std::int32_t status_code,
                                                    ResponseHeaders headers, std::optional<std::string> body_base64) {
  TunnelResponseEnvelope envelope;
  envelope.request_id = std::move(request_id);
  envelope.status_code = status_code;
  envelope.headers = std::move(headers);
  envelope.body_base64 = std::move(body_base64);
  return envelope;
}

TunnelResponseEnvelope TunnelResponseEnvelope::error(std::string request_id, std::int32_t status_code,
                                                     std::string_view message) {
  return make(std::move(request_id), status_code, {{"content-type", "text/plain"}},
              daemon::foundation::base64_encode(message));
}

std::string frame_text(const HandshakeFrame& frame) { return json::to_compact(frame); }
std::string frame_text(const TunnelResponseEnvelope& envelope) { return json::to_compact(envelope); }
std::string ping_frame_text() { return json::to_compact(TypeOnlyFrame{std::string(kPingType)}); }
std::string pong_frame_text() { return json::to_compact(TypeOnlyFrame{std::string(kPongType)}); }

namespace {

// The head's length, its strings taken without escapes; with room for the body's opening and close.
std::size_t head_estimate(std::string_view request_id, const ResponseHeaders& headers) {
  std::size_t size = 96 + request_id.size();
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 6;
  return size;
}

// Writes the frame's head into `out` after what it holds; `more` is the room to reserve after it.
void append_response_frame_head(std::string& out, std::string_view request_id, std::int32_t status_code,
                                const ResponseHeaders& headers, std::size_t more) {
  namespace detail = json::detail;
  out.reserve(out.size() + head_estimate(request_id, headers) + more);
  out += R"({"type":"http.response","requestId":)";
  detail::write_string(out, request_id);
  out += R"(,"statusCode":)";
  detail::write_integer(out, static_cast<std::int64_t>(status_code));
  out += R"(,"headers":{)";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out.push_back(',');
    first = false;
    detail::write_string(out, name);
    out.push_back(':');
    detail::write_string(out, value);
  }
  out.push_back('}');
}

}  // namespace

std::size_t response_frame_room_estimate(std::string_view request_id, const ResponseHeaders& headers,
                                         std::size_t body_size) {
  return head_estimate(request_id, headers) + daemon::foundation::base64_encoded_length(body_size) + 20;
}

void response_frame_room(std::string& out, std::string_view request_id, std::int32_t status_code,
                         const ResponseHeaders& headers, std::size_t body_size, ResponseFrameLayout& layout) {
  const std::size_t base64_size = daemon::foundation::base64_encoded_length(body_size);
  out.clear();
  append_response_frame_head(out, request_id, status_code, headers, base64_size + 20);
  layout = {};
  if (body_size == 0) {
    out.push_back('}');
    return;
  }
  out += R"(,"bodyBase64":")";
  layout.base64_at = out.size();
  layout.body_at = layout.base64_at + base64_size - body_size;
  layout.body_size = body_size;
  // The room is left as it is: the body's reads and then its encoding write it.
  const std::size_t total = layout.base64_at + base64_size + 2;
  out.resize_and_overwrite(total, [total](char* text, std::size_t) {
    text[total - 2] = '"';
    text[total - 1] = '}';
    return total;
  });
}

std::string response_frame_room(std::string_view request_id, std::int32_t status_code, const ResponseHeaders& headers,
                                std::size_t body_size, ResponseFrameLayout& layout) {
  std::string out;
  response_frame_room(out, request_id, status_code, headers, body_size, layout);
  return out;
}

namespace {
// The Base64 of body bytes [from, to) written over the room before them: each group's text lands
// no further on than its own bytes, so what is still to be encoded is never overwritten.
void encode_body_range(std::string& text, const ResponseFrameLayout& layout, std::size_t from, std::size_t to) {
  daemon::foundation::base64_encode_overlapping(text.data() + layout.base64_at + from / 3 * 4,
                                                text.data() + layout.body_at + from, to - from);
}
}  // namespace

void encode_response_body_so_far(std::string& text, ResponseFrameLayout& layout, std::size_t have) {
  const std::size_t whole = std::min(have, layout.body_size) / 3 * 3;
  if (whole <= layout.encoded) return;
  encode_body_range(text, layout, layout.encoded, whole);
  layout.encoded = whole;
}

void finish_response_frame(std::string& text, const ResponseFrameLayout& layout) {
  if (layout.body_size == 0 || layout.encoded == layout.body_size) return;
  encode_body_range(text, layout, layout.encoded, layout.body_size);
}

std::string response_frame_stream_head(std::string_view request_id, std::int32_t status_code,
                                       const ResponseHeaders& headers) {
  std::string out;
  append_response_frame_head(out, request_id, status_code, headers, 0);
  out += R"(,"bodyBase64":")";
  return out;
}

std::string response_frame_text(std::string_view request_id, std::int32_t status_code,
                                const ResponseHeaders& headers, std::string_view body) {
  std::string out;
  append_response_frame_head(out, request_id, status_code, headers,
                             daemon::foundation::base64_encoded_length(body.size()) + 20);
  if (!body.empty()) {
    // Base64 needs no JSON escaping.
    out += R"(,"bodyBase64":")";
    daemon::foundation::base64_encode_append(out, body);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::optional<std::size_t> count_request_header_fields(std::string_view text, std::size_t limit) {
  namespace detail = json::detail;
  try {
    detail::Reader reader(text, true);
    reader.begin_object({"struct ", "TunnelRequestEnvelope"});
    bool first = true;
    std::string_view key;
    while (reader.next_key(first, key)) {
      const bool headers = key == "headers";
      reader.colon();
      if (!headers || reader.peek() != '{') {
        reader.skip_value();
        continue;
      }
      // The first "headers" decides: a second one makes the envelope a duplicate field anyway,
      // and the body after it is not read twice.
      reader.begin_object({"a map"});
      std::size_t fields = 0;
      bool first_name = true;
      std::string_view name;
      while (reader.next_key(first_name, name)) {
        reader.colon();
        std::size_t values = 0;
        if (reader.peek() == '[') {
          reader.begin_array({"a sequence"});
          bool first_value = true;
          while (reader.next_element(first_value)) {
            reader.skip_value();
            if (fields + ++values > limit) return fields + values;
          }
        } else {
          reader.skip_value();
        }
        fields += std::max<std::size_t>(values, 1);
        if (fields > limit) return fields;
      }
      return fields;
    }
    return 0;
  } catch (const detail::ReadFailure&) {
    return std::nullopt;
  }
}

namespace {
// `owner`, when given, holds `text` and gives up its buffer to a long body.
InboundFrame read_inbound(std::string_view text, std::string* owner) {
  InboundFrame frame;
  auto envelope_type = json::parse_record<EnvelopeType>(text);
  if (!envelope_type) {
    frame.error = std::move(envelope_type.error().text);
    return frame;
  }
  frame.type = std::move(envelope_type->type);
  if (frame.type != kRequestType) {
    frame.kind = InboundFrame::Kind::Typed;
    return frame;
  }
  // Fields past the limit are refused before they are read into fields: only the id is read.
  if (const auto fields = count_request_header_fields(text, kMaxRequestHeaderFields);
      fields && *fields > kMaxRequestHeaderFields) {
    auto id = json::parse_record<TunnelRequestId>(text);
    if (!id) {
      frame.kind = InboundFrame::Kind::MalformedRequest;
      frame.error = std::move(id.error().text);
      return frame;
    }
    frame.kind = InboundFrame::Kind::TooManyFields;
    frame.header_fields = *fields;
    frame.request.emplace();
    frame.request->type = frame.type;
    frame.request->request_id = std::move(id->request_id);
    return frame;
  }
  auto request = owner ? json::parse_record_taking<TunnelRequestEnvelope>(*owner, text)
                       : json::parse_record<TunnelRequestEnvelope>(text);
  if (!request) {
    frame.kind = InboundFrame::Kind::MalformedRequest;
    frame.error = std::move(request.error().text);
    return frame;
  }
  frame.kind = InboundFrame::Kind::Request;
  frame.request = std::move(*request);
  return frame;
}
}  // namespace

InboundFrame read_inbound_frame(std::string_view text) { return read_inbound(text, nullptr); }

InboundFrame read_inbound_frame_taking(std::string& text) { return read_inbound(text, &text); }

std::optional<HandshakeAckFrame> read_handshake_ack(std::string_view text) {
  auto ack = json::parse_record<HandshakeAckFrame>(text);
  if (!ack || ack->type != kHandshakeAckType) return std::nullopt;
  return std::move(*ack);
}

}  // namespace velk::tunnel
