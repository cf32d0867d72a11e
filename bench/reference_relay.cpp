#include "bench/reference_relay.h"

#include <cstdio>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tunnel/auth.h"
#include "tunnel/protocol.h"
#include "tunnel/request_forwarding.h"
#include "tunnel/tunnel_address.h"

namespace velk::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One keep-alive connection to the local server, opened again when the server closes it.
class LocalClient {
 public:
  LocalClient(asio::io_context& io, std::uint16_t port) : socket_(io), endpoint_(asio::ip::make_address("127.0.0.1"), port) {
    buffer_.reserve(64 * 1024);
  }

  // The frame answering `request`: the same text the tunnel sends for the same answer.
  std::string answer(const tunnel::TunnelRequestEnvelope& request) {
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
      http::response_parser<http::string_body> parser;
      parser.body_limit(tunnel::kResponseCap + 1);
      if (!ec) http::read(socket_, buffer_, parser, ec);
      if (ec) {
        socket_.close(ec);
        buffer_.clear();
        continue;
      }
      auto& response = parser.get();
      tunnel::ResponseHeaders headers;
      for (const auto& field : response) {
        std::string name = lower(field.name_string());
        if (!tunnel::should_skip_outbound_header(name)) headers.insert_or_assign(std::move(name), std::string(field.value()));
      }
      if (!response.keep_alive()) socket_.close(ec);
      return tunnel::response_frame_text(request.request_id, static_cast<std::int32_t>(response.result_int()), headers,
                                         response.body());
    }
    return tunnel::frame_text(tunnel::TunnelResponseEnvelope::error(request.request_id, 502, "velk tunnel: local app unreachable"));
  }

 private:
  tcp::socket socket_;
  tcp::endpoint endpoint_;
  beast::flat_buffer buffer_;
};

void relay(const ReferenceRelaySettings& settings) {
  auto url = tunnel::build_ws_url(settings.cloud_api_base_url, settings.device_id, settings.application_id);
  if (!url) {
    std::fprintf(stderr, "reference relay: %s\n", url.error().to_string().c_str());
    return;
  }
  const auto signed_headers = tunnel::sign_request(
      settings.credential, "GET", tunnel::build_request_path(settings.device_id, settings.application_id), "");
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(url->host), url->port), ec);
  if (ec) {
    std::fprintf(stderr, "reference relay: connect: %s\n", ec.message().c_str());
    return;
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&signed_headers](websocket::request_type& request) {
    request.set("X-Velk-Device-Credential", signed_headers.credential);
    request.set("X-Velk-Device-Signature", signed_headers.signature);
    request.set("X-Velk-Device-Nonce", signed_headers.nonce);
    request.set("X-Velk-Device-Timestamp", signed_headers.timestamp);
  }));
  ws.read_message_max(64 * 1024 * 1024);
  ws.write_buffer_bytes(64 * 1024);
  ws.auto_fragment(false);
  ws.handshake(url->host_header, url->target, ec);
  if (ec) {
    std::fprintf(stderr, "reference relay: upgrade: %s\n", ec.message().c_str());
    return;
  }
  ws.text(true);
  ws.write(asio::buffer(tunnel::frame_text(tunnel::HandshakeFrame::make(settings.application_id, settings.device_id))),
           ec);
  ws.write(asio::buffer(tunnel::ping_frame_text()), ec);
  LocalClient local(io, settings.local_port);
  beast::flat_buffer in;
  while (!ec) {
    ws.read(in, ec);
    if (ec) break;
    const std::string_view text(static_cast<const char*>(in.data().data()), in.size());
    auto frame = tunnel::read_inbound_frame(text);
    in.consume(in.size());
    if (frame.kind == tunnel::InboundFrame::Kind::Request) {
      const std::string out = local.answer(*frame.request);
      ws.write(asio::buffer(out), ec);
    } else if (frame.kind == tunnel::InboundFrame::Kind::Typed && frame.type == tunnel::kPingType) {
      ws.write(asio::buffer(tunnel::pong_frame_text()), ec);
    }
  }
}

}  // namespace

struct ReferenceRelay::Impl {
  std::thread thread;
};

ReferenceRelay::ReferenceRelay(ReferenceRelaySettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([settings = std::move(settings)] { relay(settings); });
}

ReferenceRelay::~ReferenceRelay() { impl_->thread.join(); }

}  // namespace velk::bench
