#include "tunnel/forwarding/request_forwarding.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "tunnel/forwarding/local_url.h"

namespace velk::tunnel {

namespace log = daemon::foundation::log;
using daemon::foundation::ascii_lower;

namespace {
// The longest name or value of a forwarded header field: Beast holds each, with its CRLF, at a
// 16-bit offset.
constexpr std::size_t kLargestForwardedField = 64 * 1024 - 3;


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

void log_event(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(level, kTunnelClientTarget, message, fields);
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

// The answers the tunnel makes itself, text/plain.
constexpr ErrorAnswer kLocalAppUnreachable{502, "velk tunnel: local app unreachable"};
constexpr ErrorAnswer kLocalAppTimeout{504, "velk tunnel: local app timeout"};
constexpr ErrorAnswer kReadFailed{502, "velk tunnel: failed to read local response"};
constexpr ErrorAnswer kTooLarge{502, "velk tunnel: local response too large"};
constexpr ErrorAnswer kTunnelBusy{503, "velk tunnel: tunnel busy"};
constexpr ErrorAnswer kBadLocalUrl{502, "velk tunnel: failed to build local app URL"};
constexpr ErrorAnswer kBadMethod{502, "velk tunnel: invalid HTTP method"};
constexpr ErrorAnswer kBadBody{502, "velk tunnel: invalid request body"};
constexpr ErrorAnswer kBadLocalRequest{502, "velk tunnel: failed to build local request"};
constexpr ErrorAnswer kFieldTooLarge{431, "velk tunnel: request header field larger than 64 KiB"};
const std::string kTooManyFieldsText =
    "velk tunnel: more than " + std::to_string(kMaxRequestHeaderFields) + " request header fields";
const ErrorAnswer kTooManyFields{431, kTooManyFieldsText};

// Held as the id (which may be megabytes long) and the answer until it is written.
OutgoingFrame error_frame(std::string request_id, const ErrorAnswer& answer) {
  OutgoingFrame frame{std::move(request_id), {}};
  frame.error = &answer;
  return frame;
}

// A field the log cuts anyway, cut before it is copied.
std::string log_text(const std::string& text) { return text.substr(0, log::kMaxFieldValueBytes + 4); }

// The request as the client sends it, the headers moved out of `headers`, or the text of the
// reason it cannot be built.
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

// What holding a request costs the tunnel: its texts and decoded body (a header's name with each
// of its values, as the local request keeps it), and the fixed costs of the request and of each
// header name and value.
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

// Hands `frame` on holding its cost in the tunnel's request bound until it is written or dropped:
// its text, or for an answer whose head and body the answer room holds, its request id.
void hand_on_owed(ForwardingClient& client, OutgoingFrame frame, std::size_t id_size,
                  const std::function<void(OutgoingFrame frame)>& done) {
  if (frame.error) {
    client.owe_error_answer(frame);
    return done(std::move(frame));
  }
  const std::size_t own = frame.room.units() > 0 ? id_size : frame.text.size();
  frame.owed = client.owe_frame(kOwedFrameCost + own);
  done(std::move(frame));
}

// The response headers that are relayed: names in lower case, hop-by-hop ones and values outside
// visible ASCII dropped; of a repeated name the last value.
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

}  // namespace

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

namespace {
using OpenStream = std::function<std::shared_ptr<AnswerStream>()>;
// Forwards a request once it holds its room in the tunnel's request bound.
void forward_held(std::shared_ptr<ForwardingClient> client, std::uint16_t local_port, TunnelRequestEnvelope request,
                  BudgetLease room, std::function<void(OutgoingFrame frame)> done,
                  std::shared_ptr<FrameBuffers> buffers, OpenStream open_stream,
                  std::chrono::steady_clock::time_point started);
}  // namespace

namespace {
// A request the tunnel cannot hold now is answered at once, its body dropped unread: 503, as a
// server refuses what it is too busy to take, for the broker to ask again. The local app is not
// at fault, and the tunnel reads on, so a broker that sends while it reads nothing still gets back
// to reading its answers. A warning where the request passes the bound; those that come while the
// tunnel is past it, or while a request waits for room, go to the debug log, or a flood would be a
// warning each.
void refuse_busy(ForwardingClient& client, std::string request_id, std::size_t cost,
                 const std::function<void(OutgoingFrame frame)>& done, bool was_within) {
  log_event(was_within ? log::Level::Warn : log::Level::Debug, "tunnel busy; refusing request",
            {{"request_id", log_text(request_id)},
             {"cost", std::to_string(cost)},
             {"held", std::to_string(client.request_bound_held())},
             {"limit", std::to_string(client.limits().request_bytes)}});
  const std::size_t id_size = request_id.size();
  hand_on_owed(client, error_frame(std::move(request_id), kTunnelBusy), id_size, done);
}
}  // namespace

void proxy_request_to_local_app(std::shared_ptr<ForwardingClient> client, std::uint16_t local_port,
                                TunnelRequestEnvelope request, std::function<void(OutgoingFrame frame)> done,
                                std::shared_ptr<FrameBuffers> buffers, OpenStream open_stream) {
  const auto started = daemon::foundation::current_clock().steady_now();
  const std::size_t cost = held_request_cost(request);
  // Past the tunnel's own bound (the requests it holds and the frames it owes, those its broker has
  // not read yet included), or while a request waits for room, it is refused before anything is
  // copied or decoded. Where the tunnels together hold all the room it waits, unread further, and
  // those after it are refused meanwhile.
  ForwardingClient& holder = *client;
  if (!holder.within_request_bound()) return refuse_busy(holder, std::move(request.request_id), cost, done, false);
  const bool decided = holder.hold_request(cost, [client = std::move(client), local_port, request = std::move(request),
                              done = std::move(done), buffers = std::move(buffers),
                              open_stream = std::move(open_stream), started, cost](RequestRoom room) mutable {
    if (room.lease) {
      return forward_held(std::move(client), local_port, std::move(request), std::move(*room.lease), std::move(done),
                          std::move(buffers), std::move(open_stream), started);
    }
    if (room.outcome == RequestRoom::Outcome::TimedOut) {
      log_event(log::Level::Warn, "local app fetch timed out", {{"error", "no room for the request"}});
      const std::size_t id_size = request.request_id.size();
      return hand_on_owed(*client, error_frame(std::move(request.request_id), kLocalAppTimeout), id_size, done);
    }
    refuse_busy(*client, std::move(request.request_id), cost, done, true);
  });
  if (!decided) log_event(log::Level::Debug, "tunnel request waits for room", {{"cost", std::to_string(cost)}});
}

namespace {
void forward_held(std::shared_ptr<ForwardingClient> client, std::uint16_t local_port, TunnelRequestEnvelope request,
                  BudgetLease room, std::function<void(OutgoingFrame frame)> done,
                  std::shared_ptr<FrameBuffers> buffers, OpenStream open_stream,
                  std::chrono::steady_clock::time_point started) {
  // One copy of each, however many steps name them: an id or a path may be megabytes long.
  const auto request_id = std::make_shared<const std::string>(std::move(request.request_id));
  const auto path = std::make_shared<const std::string>(std::move(request.path));
  const auto answer = [&client, &request_id, &done](OutgoingFrame frame) {
    hand_on_owed(*client, std::move(frame), request_id->size(), done);
  };
  auto url = build_local_url(local_port, *path, request.query);
  if (!url) {
    log_event(log::Level::Warn, "rejecting tunnel request with invalid local url", {{"error", url.error().to_string()}});
    answer(error_frame(*request_id, kBadLocalUrl));
    return;
  }
  request.query = std::string();
  if (!is_http_token(request.method)) {
    answer(error_frame(*request_id, kBadMethod));
    return;
  }
  std::optional<std::string> body;
  if (request.body_base64) {
    auto decoded = daemon::foundation::base64_decode(*request.body_base64);
    if (!decoded) {
      log_event(log::Level::Warn, "rejecting tunnel request with invalid base64 body",
                {{"error", decoded.error().to_string()}});
      answer(error_frame(*request_id, kBadBody));
      return;
    }
    body = std::move(*decoded);
    request.body_base64.reset();
  }
  auto local = build_local_request(std::move(request.method), std::move(*url), request.headers, std::move(body));
  if (!local) {
    log_event(log::Level::Warn, "failed to build local request", {{"error", local.error()}});
    answer(error_frame(*request_id, kBadLocalRequest));
    return;
  }
  request.headers.clear();
  // A field the forwarding cannot write is refused as a server refuses a head too large for it.
  if (std::ranges::any_of(local->headers, [](const auto& field) {
        return field.first.size() > kLargestForwardedField || field.second.size() > kLargestForwardedField;
      })) {
    log_event(log::Level::Warn, "rejecting tunnel request with a header field too large to forward",
              {{"limit", std::to_string(kLargestForwardedField)}});
    answer(error_frame(*request_id, kFieldTooLarge));
    return;
  }
  local->room = std::move(room);
  auto on_head = [request_id, path](int status) {
    log_event(log::Level::Info, "proxied tunnel request to local app",
              {{"request_id", log_text(*request_id)}, {"path", log_text(*path)}, {"status", std::to_string(status)}});
  };
  // An answer of known length is read straight into the frame that carries it.
  auto layout = std::make_shared<ResponseFrameLayout>();
  auto place_body = [request_id, layout, buffers = std::move(buffers)](int status, const HeaderLines& headers,
                                                                       std::size_t length) {
    const ResponseHeaders relayed = relayed_headers(headers);
    BodyPlace place;
    if (buffers) place.buffer = buffers->take(response_frame_room_estimate(*request_id, relayed, length));
    response_frame_room(place.buffer, *request_id, status, relayed, length, *layout);
    place.offset = layout->body_at;
    // What is in is encoded while the rest comes; the frame's turn then encodes only the tail.
    place.progress = [layout](std::string& text, std::size_t have) {
      encode_response_body_so_far(text, *layout, have);
    };
    return place;
  };
  // A large one goes to the broker as it is read, its frame's text written as it comes.
  StreamBody stream_body;
  if (open_stream) {
    stream_body = [request_id, open_stream = std::move(open_stream)](int status, const HeaderLines& headers,
                                                                      std::size_t) -> std::shared_ptr<AnswerStream> {
      auto stream = open_stream();
      if (stream) stream->text() = response_frame_stream_head(*request_id, status, relayed_headers(headers));
      return stream;
    };
  }
  client->fetch(
      std::move(*local), std::move(on_head),
      [client, request_id, started, layout, done = std::move(done)](LocalResponse response) {
        if (response.outcome == LocalResponse::Outcome::Streamed) return;
        hand_on_owed(*client, response_frame(*request_id, std::move(response), *layout, started), request_id->size(),
                     done);
      },
      std::move(place_body), std::move(stream_body));
}
}  // namespace

namespace {
// A request whose head has more fields than the tunnel takes, refused unread: 431 names the head,
// as a server that refuses it would, so the local app is not taken for unreachable. The fields are
// counted only up to the first one past the limit.
void refuse_head(ForwardingClient& client, const std::string& request_id, std::size_t counted,
                 const std::function<void(OutgoingFrame frame)>& done) {
  const std::string limit = std::to_string(kMaxRequestHeaderFields);
  log_event(log::Level::Warn, "rejecting tunnel request with too many header fields",
            {{"counted", std::to_string(counted)}, {"limit", limit}});
  hand_on_owed(client, error_frame(request_id, kTooManyFields), request_id.size(), done);
}

// Queues an answer on `writer`, its failure logged.
std::function<void(OutgoingFrame frame)> answer_through(std::shared_ptr<FrameWriter> writer) {
  return [writer = std::move(writer)](OutgoingFrame response) {
    // An error answer is a record of a few bytes, with nobody to tell.
    if (response.error) return writer->send_frame(std::move(response), {});
    writer->send_frame(std::move(response), [](std::optional<std::string> error) {
      // An answer dropped because the connection closed first is counted by the writer, which
      // says once how many went so.
      if (error && *error != kDroppedAtCloseText) {
        log_event(log::Level::Warn, "failed to write tunnel response frame", {{"error", *error}});
      }
    });
  };
}
}  // namespace

void handle_text_frame(std::string text, std::shared_ptr<FrameWriter> writer, std::shared_ptr<ForwardingClient> client,
                       std::uint16_t local_port, std::shared_ptr<FrameBuffers> buffers) {
  InboundFrame frame = read_inbound_frame_taking(text);
  text = std::string();
  switch (frame.kind) {
    case InboundFrame::Kind::Unparseable:
      log_event(log::Level::Warn, "ignoring unparseable tunnel frame", {{"error", frame.error}});
      return;
    case InboundFrame::Kind::MalformedRequest:
      log_event(log::Level::Warn, "ignoring malformed http.request envelope", {{"error", frame.error}});
      return;
    case InboundFrame::Kind::TooManyFields:
      refuse_head(*client, frame.request->request_id, frame.header_fields, answer_through(std::move(writer)));
      return;
    case InboundFrame::Kind::Request: {
      // The request runs on the client's context, which is the reader's own: it is started here
      // and goes on by itself; its answer queues on the writer.
      auto open_stream = [writer] { return writer->open_stream(); };
      proxy_request_to_local_app(std::move(client), local_port, std::move(*frame.request),
                                 answer_through(std::move(writer)), std::move(buffers), std::move(open_stream));
      return;
    }
    case InboundFrame::Kind::Typed:
      break;
  }
  if (frame.type == kPingType) {
    writer->send_pong();
  } else if (frame.type == kPongType) {
    log_event(log::Level::Debug, "tunnel pong received");
  } else if (frame.type == kHandshakeAckType) {
    log_event(log::Level::Debug, "received handshake ack");
  } else {
    log_event(log::Level::Debug, "ignoring unknown tunnel frame", {{"envelope_type", frame.type}});
  }
}

}  // namespace velk::tunnel
