// The set-up of a tunnel: start_tunnel signs the upgrade, then the connection connects (TCP, TLS,
// upgrade under one limit), sends the handshake frame and waits briefly for the acknowledgement;
// then it hands over to the reader. Also the tunnel's handle.
#include "tunnel/connection/connection.h"

#include <openssl/ssl.h>

#include <future>

#include <boost/asio/post.hpp>

#include "common/device_error.h"
#include "daemon/foundation/text.h"
#include "tunnel/wire/debug_text.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/connection/connection_parts.h"
#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

namespace {

std::string io_error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return "IO error: " + common::os_error_text(ec.value());
  }
  return "IO error: " + ec.message();
}

// "HTTP error: 401 Unauthorized" for a refused upgrade, else the failure by its layer.
std::string upgrade_error_text(const beast::error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    const auto reason = http::obsolete_reason(response.result());
    if (reason == "<unknown-status>") return "HTTP error: " + std::to_string(response.result_int());
    return "HTTP error: " + std::to_string(response.result_int()) + " " + std::string(reason);
  }
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
    return "TLS error: " + ec.message();
  }
  if (ec.category() == beast::error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  return io_error_text(ec);
}

// The tunnel offers no extension and no subprotocol; an upgrade that names one would have the
// broker send what the tunnel cannot read (compressed frames), so it fails the connection.
std::optional<std::string> unoffered_in_upgrade(const websocket::response_type& response) {
  for (const auto field : {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol}) {
    const auto found = response.find(field);
    if (found == response.end()) continue;
    return "WebSocket protocol error: the upgrade names " + std::string(found->name_string()) + " \"" +
           std::string(found->value().substr(0, 128)) + "\", never offered";
  }
  return std::nullopt;
}

}  // namespace

TunnelConnection::TunnelConnection(TunnelRuntime& runtime, asio::io_context& context, TunnelClientConfig config,
                                   WsUrl url)
    : runtime_(runtime),
      context_(context),
      executor_(context.get_executor()),
      config_(std::move(config)),
      url_(std::move(url)),
      ws_(executor_),
      resolver_(executor_),
      connect_timer_(executor_),
      ack_timer_(executor_),
      idle_timer_(executor_),
      heartbeat_timer_(executor_),
      ending_timer_(executor_),
      send_watch_timer_(executor_),
      pool_watch_timer_(executor_),
      file_queue_(runtime.blocking_queue()) {}

void TunnelConnection::start(SignedRequestHeaders signed_headers, StartDone done) {
  start_done_ = std::move(done);
  signed_ = std::move(signed_headers);
  asio::post(executor_, [self = shared_from_this()] { self->begin_connect(); });
}

void TunnelConnection::cancel() {
  asio::post(executor_, [self = shared_from_this()] {
    if (self->phase_ != Phase::Running) return;
    log_event(log::Level::Debug, "tunnel cancellation received", {{"application_id", self->config_.application_id}});
    self->end_reader();
  });
}

void TunnelConnection::wait_finished() {
  std::unique_lock lock(finish_mutex_);
  finish_cv_.wait(lock, [this] { return finished_.load(); });
}

void TunnelConnection::on_finished(std::function<void()> done) {
  {
    std::lock_guard lock(finish_mutex_);
    if (!finished_) {
      finish_waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

// --- Connecting: resolve, TCP, TLS and upgrade under one limit. ---
void TunnelConnection::begin_connect() {
  connect_timer_.expires_after(config_.timings.connect_limit);
  connect_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Connecting) return;
    self->connect_timed_out_ = true;
    self->resolver_.cancel();
    beast::error_code ignored;
    self->ws_.next_layer().lowest().socket().close(ignored);
  });
  if (url_.host_is_ip) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(url_.host, ec);
    if (ec) return fail_connect(io_error_text(ec));
    std::vector<tcp::endpoint> endpoints{tcp::endpoint(address, url_.port)};
    return connect_to(std::move(endpoints));
  }
  try {
    // Asio resolves on a thread of its own, started with the first lookup of this worker.
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (self->connect_timed_out_) return self->fail_connect_timed_out();
                              if (ec) {
                                return self->fail_connect("IO error: failed to lookup address information: " +
                                                          ec.message());
                              }
                              std::vector<tcp::endpoint> endpoints;
                              for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                              self->connect_to(std::move(endpoints));
                            });
  } catch (const boost::system::system_error& error) {
    // No thread for the lookup (a task limit): this connect fails, and the next one tries again.
    fail_connect(std::string("IO error: failed to lookup address information: ") + error.what());
  }
}

void TunnelConnection::connect_to(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return fail_connect("IO error: could not resolve to any address");
  ws_.next_layer().lowest().async_connect(
      endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
        if (self->connect_timed_out_) return self->fail_connect_timed_out();
        if (ec) return self->fail_connect(io_error_text(ec));
        // Each frame is written whole; its last piece must not wait for the peer's ACK.
        beast::error_code ignored;
        self->ws_.next_layer().lowest().socket().set_option(tcp::no_delay(true), ignored);
        self->limit_unsent_bytes();
        if (self->url_.secure) return self->start_tls();
        self->upgrade();
      });
}

// A pong or a close goes out behind what the socket holds unsent: the kernel is asked to hold
// little, and where it will not, the connection's own frames wait for the socket to send it.
void TunnelConnection::limit_unsent_bytes() {
  const std::size_t limit = config_.timings.unsent_limit;
  if (limit == 0) return;
  auto& stream = ws_.next_layer();
  if (!config_.timings.kernel_holds_unsent) return stream.hold_unsent_to(limit);
  const auto set = limit_unsent(stream.lowest().socket().native_handle(), limit);
  if (set && *set == UnsentLimit::Kernel) return;
  if (!set) {
    log_event(log::Level::Warn, "cannot limit the tunnel socket's unsent bytes; the tunnel keeps them so itself",
              {{"application_id", config_.application_id}, {"error", common::os_error_text(set.error())}});
  }
  stream.hold_unsent_to(limit);
}

void TunnelConnection::start_tls() {
  tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls_context_->set_default_verify_paths(ec);
  if (!ec) tls_context_->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail_connect("TLS error: " + ec.message());
  auto& tls = ws_.next_layer().start_tls(*tls_context_);
  // SNI names hosts only; an address literal is no server name.
  if (!url_.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
    return fail_connect("TLS error: cannot set the server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(url_.host), ec);
  if (ec) return fail_connect("TLS error: " + ec.message());
  tls.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
    if (self->connect_timed_out_) return self->fail_connect_timed_out();
    if (ec) return self->fail_connect("TLS error: " + ec.message());
    self->upgrade();
  });
}

void TunnelConnection::upgrade() {
  ws_.set_option(websocket::stream_base::decorator([headers = signed_](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set("X-Velk-Device-Credential", headers.credential);
    request.set("X-Velk-Device-Signature", headers.signature);
    request.set("X-Velk-Device-Nonce", headers.nonce);
    request.set("X-Velk-Device-Timestamp", headers.timestamp);
  }));
  ws_.read_message_max(kTunnelMessageLimit);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.async_handshake(upgrade_response_, url_.host_header, url_.target,
                      [self = shared_from_this()](beast::error_code ec) {
                        if (self->connect_timed_out_) return self->fail_connect_timed_out();
                        if (ec) return self->fail_connect(upgrade_error_text(ec, self->upgrade_response_));
                        if (auto named = unoffered_in_upgrade(self->upgrade_response_)) return self->fail_connect(*named);
                        self->connect_timer_.cancel();
                        self->upgrade_response_ = {};
                        self->ws_.next_layer().start_framing();
                        self->send_handshake_frame();
                      });
}

void TunnelConnection::fail_connect_timed_out() {
  fail_connect("timed out after " + daemon::foundation::duration_debug_text(config_.timings.connect_limit));
}

// A failed attempt drops the socket without a close message and leaves nothing running.
void TunnelConnection::fail_start(TunnelError error) {
  connect_timer_.cancel();
  ack_timer_.cancel();
  beast::error_code ignored;
  ws_.next_layer().lowest().socket().close(ignored);
  phase_ = Phase::Finished;
  mark_finished();
  auto done = std::move(start_done_);
  done(std::unexpected(std::move(error)));
}

// --- Handshaking: the handshake frame, then at most one message within the ack wait. ---
void TunnelConnection::send_handshake_frame() {
  phase_ = Phase::AckWait;
  // Beast answers pings itself and hands no control frame to a read; each still counts as a
  // sign of life, and as a frame the reader took. The callback runs inside a read, on the
  // connection's thread.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    last_inbound_ = WaitClock::now();
    ++frames_taken_;
  });
  // Each read of the transport's may have taken what held the answers back.
  ws_.next_layer().on_read_done([this] {
    if (!answers_wait_for_reader_ || answers_resume_posted_) return;
    answers_resume_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      self->answers_resume_posted_ = false;
      self->answers_after_reader();
    });
  });
  auto text = std::make_shared<std::string>(
      frame_text(HandshakeFrame::make(config_.application_id, config_.device_id)));
  ws_.text(true);
  ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
    if (ec) return self->fail_start(TunnelError::handshake("send handshake: " + ec.message()));
    self->ack_timer_.expires_after(self->config_.timings.ack_wait);
    self->ack_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->phase_ != Phase::AckWait) return;
      // The pending read stays: whatever it brings belongs to the reader.
      self->finish_start();
    });
    self->read_next();
  });
}

void TunnelConnection::finish_start() {
  ack_timer_.cancel();
  log_event(log::Level::Debug, "handshake sent; pumping tunnel frames", {{"application_id", config_.application_id}});
  phase_ = Phase::Running;
  client_ = build_http_client(context_, config_.timings.forwarding);
  auto done = std::move(start_done_);
  done(TunnelHandle(config_.application_id, public_url_, shared_from_this()));
  start_heartbeat();
  if (pending_end_) {
    const auto end = *pending_end_;
    pending_end_.reset();
    return on_read_end(end);
  }
  last_inbound_ = WaitClock::now();
  watch_idle(last_inbound_ + config_.timings.idle_limit);
}

TunnelHandle::TunnelHandle(std::string application_id, std::optional<std::string> public_url,
                           std::shared_ptr<TunnelConnection> connection)
    : application_id_(std::move(application_id)),
      public_url_(std::move(public_url)),
      connection_(std::move(connection)) {}

TunnelHandle::TunnelHandle(TunnelHandle&&) noexcept = default;

TunnelHandle& TunnelHandle::operator=(TunnelHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    application_id_ = std::move(other.application_id_);
    public_url_ = std::move(other.public_url_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

TunnelHandle::~TunnelHandle() { cancel(); }

void TunnelHandle::cancel() {
  if (connection_) connection_->cancel();
}

bool TunnelHandle::is_finished() const { return !connection_ || connection_->finished(); }

void TunnelHandle::shutdown() {
  if (!connection_) return;
  connection_->cancel();
  connection_->wait_finished();
}

void TunnelHandle::async_shutdown(std::function<void()> done) {
  if (!connection_) {
    done();
    return;
  }
  connection_->cancel();
  connection_->on_finished(std::move(done));
}

void start_tunnel(TunnelRuntime& runtime, TunnelClientConfig config,
                  std::function<void(TunnelResult<TunnelHandle>)> done) {
  std::string credential = config.device_credential;
  if (config.credential_provider) {
    if (auto provided = config.credential_provider()) credential = std::move(*provided);
  }
  auto url = build_ws_url(config.cloud_api_base_url, config.device_id, config.application_id);
  if (!url) return done(std::unexpected(std::move(url.error())));
  const std::string path = build_request_path(config.device_id, config.application_id);
  SignedRequestHeaders signed_headers = sign_request(credential, "GET", path, "");
  for (const std::string* value :
       {&signed_headers.credential, &signed_headers.signature, &signed_headers.nonce, &signed_headers.timestamp}) {
    if (auto checked = header_value(*value); !checked) return done(std::unexpected(std::move(checked.error())));
  }
  log_event(log::Level::Info, "connecting tunnel WebSocket", {{"application_id", config.application_id}});
  auto connection = std::make_shared<TunnelConnection>(runtime, runtime.next_context(), std::move(config), std::move(*url));
  connection->start(std::move(signed_headers), std::move(done));
}

TunnelResult<TunnelHandle> start_tunnel_blocking(TunnelRuntime& runtime, TunnelClientConfig config) {
  std::promise<TunnelResult<TunnelHandle>> outcome;
  auto future = outcome.get_future();
  start_tunnel(runtime, std::move(config),
               [&outcome](TunnelResult<TunnelHandle> result) { outcome.set_value(std::move(result)); });
  return future.get();
}

}  // namespace velk::tunnel
