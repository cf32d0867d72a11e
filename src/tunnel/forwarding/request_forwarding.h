#pragma once
// What the tunnel does with each inbound text frame: answer "ping" frames, and replay every
// "http.request" against the application's local server, answering it with one "http.response".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/wire/frame_buffers.h"
#include "tunnel/wire/frame_writer.h"
#include "tunnel/wire/protocol.h"

namespace velk::tunnel {

inline constexpr std::string_view kTunnelClientTarget = "velk_tunnel::tunnel_client";

// The nine request headers never forwarded, in any letter case.
bool should_skip_inbound_header(std::string_view name);
// The eight response headers never relayed; the name is expected in lower case.
bool should_skip_outbound_header(std::string_view name);

// RFC 9110 token characters: method names and header field names.
bool is_http_token(std::string_view text);

// Forwards one request and hands the compact "http.response" frame to `done`, on the client's
// context; a relayed body is encoded by the frame's `finish`. Never fails: every failure is
// answered with a "velk tunnel: " error response.
// An answer of known length is read into a buffer from `buffers` when given; one larger than
// ForwardingLimits::streamed_above goes to a stream from `open_stream` when given (and `done` is not called).
void proxy_request_to_local_app(std::shared_ptr<ForwardingClient> client, std::uint16_t local_port,
                                TunnelRequestEnvelope request, std::function<void(OutgoingFrame frame)> done,
                                std::shared_ptr<FrameBuffers> buffers = {},
                                std::function<std::shared_ptr<AnswerStream>()> open_stream = {});

// Reads one inbound frame and starts at most one task for it (a pong, or a forwarded request
// whose answer goes out through `writer`); never waits. Called on the context of `client`.
void handle_text_frame(std::string text, std::shared_ptr<FrameWriter> writer, std::shared_ptr<ForwardingClient> client,
                       std::uint16_t local_port, std::shared_ptr<FrameBuffers> buffers = {});

}  // namespace velk::tunnel
