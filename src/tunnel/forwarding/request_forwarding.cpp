// What the tunnel does with each inbound text frame: a request held within the tunnel's bound (or
// refused at once as busy), forwarded through the forwarding client, and its answer handed on
// owing its cost until it is written; pings answered.
#include "tunnel/forwarding/request_forwarding.h"

#include <algorithm>
#include <chrono>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/clock.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/forwarding/request_frames.h"

namespace velk::tunnel {

using namespace request_parts;

namespace {
// A field the log cuts anyway, cut before it is copied.
std::string log_text(const std::string& text) { return text.substr(0, log::kMaxFieldValueBytes + 4); }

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

}  // namespace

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
  request_parts::log_event(was_within ? log::Level::Warn : log::Level::Debug, "tunnel busy; refusing request",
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
      request_parts::log_event(log::Level::Warn, "local app fetch timed out", {{"error", "no room for the request"}});
      const std::size_t id_size = request.request_id.size();
      return hand_on_owed(*client, error_frame(std::move(request.request_id), kLocalAppTimeout), id_size, done);
    }
    refuse_busy(*client, std::move(request.request_id), cost, done, true);
  });
  if (!decided) {
    request_parts::log_event(log::Level::Debug, "tunnel request waits for room", {{"cost", std::to_string(cost)}});
  }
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
    request_parts::log_event(log::Level::Warn, "rejecting tunnel request with invalid local url",
                             {{"error", url.error().to_string()}});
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
      request_parts::log_event(log::Level::Warn, "rejecting tunnel request with invalid base64 body",
                               {{"error", decoded.error().to_string()}});
      answer(error_frame(*request_id, kBadBody));
      return;
    }
    body = std::move(*decoded);
    request.body_base64.reset();
  }
  auto local = build_local_request(std::move(request.method), std::move(*url), request.headers, std::move(body));
  if (!local) {
    request_parts::log_event(log::Level::Warn, "failed to build local request", {{"error", local.error()}});
    answer(error_frame(*request_id, kBadLocalRequest));
    return;
  }
  request.headers.clear();
  // A field the forwarding cannot write is refused as a server refuses a head too large for it.
  if (std::ranges::any_of(local->headers, [](const auto& field) {
        return field.first.size() > kLargestForwardedField || field.second.size() > kLargestForwardedField;
      })) {
    request_parts::log_event(log::Level::Warn, "rejecting tunnel request with a header field too large to forward",
                             {{"limit", std::to_string(kLargestForwardedField)}});
    answer(error_frame(*request_id, kFieldTooLarge));
    return;
  }
  local->room = std::move(room);
  auto on_head = [request_id, path](int status) {
    request_parts::log_event(log::Level::Info, "proxied tunnel request to local app",
                             {{"request_id", log_text(*request_id)},
                              {"path", log_text(*path)},
                              {"status", std::to_string(status)}});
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
  request_parts::log_event(log::Level::Warn, "rejecting tunnel request with too many header fields",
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
        request_parts::log_event(log::Level::Warn, "failed to write tunnel response frame", {{"error", *error}});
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
      request_parts::log_event(log::Level::Warn, "ignoring unparseable tunnel frame", {{"error", frame.error}});
      return;
    case InboundFrame::Kind::MalformedRequest:
      request_parts::log_event(log::Level::Warn, "ignoring malformed http.request envelope", {{"error", frame.error}});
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
    request_parts::log_event(log::Level::Debug, "tunnel pong received");
  } else if (frame.type == kHandshakeAckType) {
    request_parts::log_event(log::Level::Debug, "received handshake ack");
  } else {
    request_parts::log_event(log::Level::Debug, "ignoring unknown tunnel frame", {{"envelope_type", frame.type}});
  }
}

}  // namespace velk::tunnel
