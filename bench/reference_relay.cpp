#include "bench/reference_relay.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/text.h"
#include "tunnel/wire/auth.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/forwarding/request_forwarding.h"
#include "tunnel/wire/address.h"
#include "tunnel/wire/websocket_frame.h"

namespace velk::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

// Writes client text frames straight to the socket: the payload masked where it lies, eight bytes
// at a time, and sent with its header in one gathered write.
class FrameSender {
 public:
  explicit FrameSender(tcp::socket& socket) : socket_(socket), random_(std::random_device{}()) {}

  // `text` is masked in place and so spent.
  void send(std::string& text, beast::error_code& ec) {
    const std::uint32_t drawn = random_();
    tunnel::MaskKey key;
    std::memcpy(key.data(), &drawn, key.size());
    const auto head = tunnel::masked_text_frame_head(text.size(), key);
    tunnel::mask_in_place(text.data(), text.size(), key);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.bytes.data(), head.size), asio::buffer(text)};
    asio::write(socket_, pieces, ec);
  }

 private:
  tcp::socket& socket_;
  std::mt19937 random_;
};

// One keep-alive connection to the local server, opened again when the server closes it. The
// body and frame buffers only grow, so steady load touches no fresh pages.
class LocalClient {
 public:
  LocalClient(asio::io_context& io, std::uint16_t port)
      : socket_(io), endpoint_(asio::ip::make_address("127.0.0.1"), port), body_(kReadPiece) {}

  // Sets `frame` to the frame answering `request`: the same text the tunnel sends for the same answer.
  void answer(const tunnel::TunnelRequestEnvelope& request, std::string& frame) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      beast::error_code ec;
      if (!socket_.is_open()) {
        socket_.connect(endpoint_, ec);
        if (ec) break;
        socket_.set_option(tcp::no_delay(true));
      }
      std::string target = request.path.empty() ? "/" : request.path;
      if (!request.query.empty()) target += "?" + request.query;
      http::request<http::empty_body> out(http::string_to_verb(request.method), target, 11);
      out.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint_.port()));
      out.set(http::field::accept, "*/*");
      http::write(socket_, out, ec);
      http::response_parser<http::buffer_body> parser;
      parser.body_limit(tunnel::kResponseCap + 1);
      if (!ec) http::read_header(socket_, buffer_, parser, ec);
      std::size_t size = 0;
      if (!ec) size = read_body(parser, ec);
      if (ec) {
        socket_.close(ec);
        buffer_.clear();
        continue;
      }
      const auto& response = parser.get();
      tunnel::ResponseHeaders headers;
      for (const auto& field : response) {
        std::string name = daemon::foundation::ascii_lower(field.name_string());
        if (!tunnel::should_skip_outbound_header(name)) headers.insert_or_assign(std::move(name), std::string(field.value()));
      }
      if (!response.keep_alive()) socket_.close(ec);
      const std::string head = tunnel::response_frame_text(
          request.request_id, static_cast<std::int32_t>(response.result_int()), headers, std::string_view());
      if (size == 0) {
        frame.assign(head);
        return;
      }
      frame.assign(head, 0, head.size() - 1);  // without its closing "}"
      frame += R"(,"bodyBase64":")";
      daemon::foundation::base64_encode_append(frame, std::string_view(body_.data(), size));
      frame += "\"}";
      return;
    }
    frame = tunnel::frame_text(tunnel::TunnelResponseEnvelope::error(request.request_id, 502, "velk tunnel: local app unreachable"));
  }

 private:
  void room_for(std::size_t size) {
    if (body_.size() < size) body_.resize(std::max(size, body_.size() * 2));
  }

  // The body into body_, its size returned: one of known length what is buffered and then the
  // rest in large reads straight from the socket, any other through the parser.
  std::size_t read_body(http::response_parser<http::buffer_body>& parser, beast::error_code& ec) {
    std::size_t have = 0;
    if (parser.is_done()) return 0;
    if (const auto length = parser.content_length(); length && !parser.chunked()) {
      const auto size = static_cast<std::size_t>(*length);
      room_for(size);
      have = std::min(buffer_.size(), size);
      asio::buffer_copy(asio::buffer(body_.data(), have), buffer_.data());
      buffer_.consume(have);
      asio::read(socket_, asio::buffer(body_.data() + have, size - have), ec);
      return ec ? 0 : size;
    }
    while (!parser.is_done()) {
      room_for(have + kReadPiece);
      auto& body = parser.get().body();
      body.data = body_.data() + have;
      body.size = body_.size() - have;
      http::read(socket_, buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return 0;
      have = body_.size() - body.size;
    }
    return have;
  }

  tcp::socket socket_;
  tcp::endpoint endpoint_;
  beast::flat_buffer buffer_;
  std::vector<char> body_;
};

}  // namespace

bool run_reference_relay(const ReferenceRelaySettings& settings) {
  auto url = tunnel::build_ws_url(settings.cloud_api_base_url, settings.device_id, settings.application_id);
  if (!url) {
    std::fprintf(stderr, "reference relay: %s\n", url.error().to_string().c_str());
    return false;
  }
  const auto signed_headers = tunnel::sign_request(
      settings.credential, "GET", tunnel::build_request_path(settings.device_id, settings.application_id), "");
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(url->host), url->port), ec);
  if (ec) {
    std::fprintf(stderr, "reference relay: connect: %s\n", ec.message().c_str());
    return false;
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&signed_headers](websocket::request_type& request) {
    request.set("X-Velk-Device-Credential", signed_headers.credential);
    request.set("X-Velk-Device-Signature", signed_headers.signature);
    request.set("X-Velk-Device-Nonce", signed_headers.nonce);
    request.set("X-Velk-Device-Timestamp", signed_headers.timestamp);
  }));
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake(url->host_header, url->target, ec);
  if (ec) {
    std::fprintf(stderr, "reference relay: upgrade: %s\n", ec.message().c_str());
    return false;
  }
  // The relay's own frames bypass the stream's writer; only the stream's answers to control
  // frames go through it, on this same thread.
  FrameSender sender(ws.next_layer());
  std::string out = tunnel::frame_text(tunnel::HandshakeFrame::make(settings.application_id, settings.device_id));
  sender.send(out, ec);
  out = tunnel::ping_frame_text();
  if (!ec) sender.send(out, ec);
  LocalClient local(io, settings.local_port);
  beast::flat_buffer in;
  while (!ec) {
    ws.read(in, ec);
    if (ec) break;
    const std::string_view text(static_cast<const char*>(in.data().data()), in.size());
    auto frame = tunnel::read_inbound_frame(text);
    in.consume(in.size());
    if (frame.kind == tunnel::InboundFrame::Kind::Request) {
      local.answer(*frame.request, out);
      sender.send(out, ec);
    } else if (frame.kind == tunnel::InboundFrame::Kind::Typed && frame.type == tunnel::kPingType) {
      out = tunnel::pong_frame_text();
      sender.send(out, ec);
    }
  }
  return true;
}

}  // namespace velk::bench
