// Inbound tunnel frames: the read (alike of a text given up to it) and its count of header
// fields, the request body's strict Base64, the local URL of a request and the acknowledgement read. A body that decodes
// must encode back to the very same text (Base64 has one canonical form) and decode alike in
// place, and a request read must write and read back unchanged. An answer's frame laid out before its body and finished in place must
// be the frame written from the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "daemon/foundation/base64.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/wire/protocol.h"

namespace tunnel = velk::tunnel;

namespace {

bool same(const tunnel::TunnelRequestEnvelope& a, const tunnel::TunnelRequestEnvelope& b) {
  return a.type == b.type && a.request_id == b.request_id && a.method == b.method && a.path == b.path &&
         a.query == b.query && a.headers == b.headers && a.body_base64 == b.body_base64 &&
         a.body_length == b.body_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tunnel::InboundFrame frame = tunnel::read_inbound_frame(text);
  // A text given up to the read reads the same.
  std::string owned(text);
  const tunnel::InboundFrame taken = tunnel::read_inbound_frame_taking(owned);
  if (taken.kind != frame.kind || taken.type != frame.type || taken.error != frame.error ||
      taken.request.has_value() != frame.request.has_value() || (taken.request && !same(*taken.request, *frame.request))) {
    std::abort();
  }
  // A request read whole has no more header fields than the limit, as counted before the read
  // (a name given twice keeps only its later values); one past it is read without its headers.
  const auto counted = tunnel::count_request_header_fields(text, tunnel::kMaxRequestHeaderFields);
  if (frame.kind == tunnel::InboundFrame::Kind::TooManyFields) {
    if (!counted || *counted != frame.header_fields || frame.header_fields <= tunnel::kMaxRequestHeaderFields ||
        !frame.request || !frame.request->headers.empty()) {
      std::abort();
    }
  }
  if (frame.kind == tunnel::InboundFrame::Kind::Request) {
    std::size_t fields = 0;
    for (const auto& [name, values] : frame.request->headers) fields += std::max<std::size_t>(values.size(), 1);
    if (!counted || *counted > tunnel::kMaxRequestHeaderFields || fields > *counted) std::abort();
  }
  if (frame.kind == tunnel::InboundFrame::Kind::Request) {
    const auto& request = *frame.request;
    if (request.body_base64) {
      auto body = velk::daemon::foundation::base64_decode(*request.body_base64);
      if (body && velk::daemon::foundation::base64_encode(*body) != *request.body_base64) std::abort();
      // Decoding where the text lies (as uploads are) takes and gives exactly the same.
      const std::string& text = *request.body_base64;
      auto in_place = velk::daemon::foundation::base64_decode_in_place("  " + text + "\n", 2, text.size());
      if (in_place.has_value() != body.has_value() || (body && *in_place != *body)) std::abort();
    }
    auto again = velk::common::json::parse_record<tunnel::TunnelRequestEnvelope>(velk::common::json::to_compact(request));
    if (!again || !same(*again, request)) std::abort();
    auto url = tunnel::build_local_url(8080, request.path, request.query);
    if (!url || !url->starts_with("http://127.0.0.1:8080/")) std::abort();
    // The path never holds what would end it: a raw space, "?" or "#".
    const std::string_view rest = std::string_view(*url).substr(21);
    const auto path_end = rest.find('?');
    if (rest.substr(0, path_end).find_first_of(" #\t\n") != std::string_view::npos) std::abort();
  }
  (void)tunnel::read_handshake_ack(text);
  // The input as a local answer's body, with a header and request id made of it.
  const std::string id(text.substr(0, std::min<std::size_t>(text.size(), 16)));
  const tunnel::ResponseHeaders headers{{id, id}};
  tunnel::ResponseFrameLayout layout;
  std::string answer = tunnel::response_frame_room(id, 200, headers, text.size(), layout);
  if (layout.body_size != text.size() || layout.body_at + text.size() > answer.size()) std::abort();
  text.copy(answer.data() + layout.body_at, text.size());
  tunnel::finish_response_frame(answer, layout);
  if (answer != tunnel::response_frame_text(id, 200, headers, text)) std::abort();
  // The same body read in pieces (their sizes taken from its own bytes), encoded as they come.
  tunnel::ResponseFrameLayout pieces;
  std::string in_pieces = tunnel::response_frame_room(id, 200, headers, text.size(), pieces);
  for (std::size_t have = 0; have < text.size();) {
    const std::size_t step = std::min<std::size_t>(text.size() - have, 1 + static_cast<unsigned char>(text[have]) % 97);
    text.copy(in_pieces.data() + pieces.body_at + have, step, have);
    have += step;
    tunnel::encode_response_body_so_far(in_pieces, pieces, have);
  }
  tunnel::finish_response_frame(in_pieces, pieces);
  if (in_pieces != answer) std::abort();
  return 0;
}
