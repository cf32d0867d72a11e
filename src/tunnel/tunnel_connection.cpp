// The tunnel's WebSocket: Beast over plain TCP or TLS, every operation of one connection on one
// worker's context (a single thread). The reader, the heartbeat and the write queue are small
// state machines on it; the forwarding client of the connection runs there too.
#include "tunnel/tunnel_connection.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/device_error.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/text.h"
#include "tunnel/auth.h"
#include "tunnel/debug_text.h"
#include "tunnel/frame_writer.h"
#include "tunnel/protocol.h"
#include "tunnel/request_forwarding.h"
#include "tunnel/tunnel_address.h"
#include "tunnel/tunnel_runtime.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace log = daemon::foundation::log;
using tcp = asio::ip::tcp;
using Executor = asio::io_context::executor_type;
using daemon::foundation::WaitClock;

namespace {

// A closing peer gets this long to answer the close frame before the socket is shut.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// From the moment the reader ends, sends still queued (the heartbeat's ping among them) get this
// long before the socket is shut under them, whatever the peer does.
constexpr auto kEndingGrace = std::chrono::seconds(2);
// Beast masks a client's frame into this buffer and writes it a buffer at a time.
constexpr std::size_t kWriteBufferBytes = 256 * 1024;
constexpr std::string_view kClosedText = "Trying to work with closed connection";

void log_event(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(level, kTunnelClientTarget, message, fields);
}

// The WebSocket's transport: TCP, with TLS on top for wss. One stream type keeps one WebSocket
// instantiation for both schemes. It notes when a write last moved bytes, for the send watch.
class MaybeTlsStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit MaybeTlsStream(const executor_type& executor) : tcp_(executor) {}

  WaitClock::time_point last_write_progress() const { return last_write_progress_; }
  void note_write_progress() { last_write_progress_ = WaitClock::now(); }

  executor_type get_executor() { return lowest().get_executor(); }
  beast::tcp_stream& lowest() { return tls_ ? tls_->next_layer() : tcp_; }
  ssl::stream<beast::tcp_stream>* tls() { return tls_.get(); }
  // Puts TLS over the connected TCP stream.
  ssl::stream<beast::tcp_stream>& start_tls(ssl::context& context) {
    tls_ = std::make_unique<ssl::stream<beast::tcp_stream>>(std::move(tcp_), context);
    return *tls_;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    return tcp_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto noted = asio::bind_executor(
        executor, [this, handler = std::forward<Handler>(handler)](beast::error_code ec, std::size_t n) mutable {
          if (n > 0) note_write_progress();
          std::move(handler)(ec, n);
        });
    if (tls_) return tls_->async_write_some(buffers, std::move(noted));
    tcp_.async_write_some(buffers, std::move(noted));
  }

 private:
  beast::tcp_stream tcp_;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls_;
  WaitClock::time_point last_write_progress_{};
};

// Beast's customisation points for closing the transport under the WebSocket.
template <class Handler>
void async_teardown(beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
  if (stream.tls()) {
    beast::async_teardown(role, *stream.tls(), std::forward<Handler>(handler));
  } else {
    beast::async_teardown(role, stream.lowest(), std::forward<Handler>(handler));
  }
}
[[maybe_unused]] void teardown(beast::role_type role, MaybeTlsStream& stream, beast::error_code& ec) {
  if (stream.tls()) {
    beast::teardown(role, *stream.tls(), ec);
  } else {
    beast::teardown(role, stream.lowest(), ec);
  }
}
[[maybe_unused]] void beast_close_socket(MaybeTlsStream& stream) { beast::close_socket(stream.lowest()); }

using WsStream = websocket::stream<MaybeTlsStream>;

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

}  // namespace

// One connection from the upgrade to the reader's end.
class TunnelConnection final : public FrameWriter, public std::enable_shared_from_this<TunnelConnection> {
 public:
  using StartDone = std::function<void(TunnelResult<TunnelHandle>)>;

  // Everything of the connection runs on `context`, one worker's.
  TunnelConnection(asio::io_context& context, TunnelClientConfig config, WsUrl url)
      : context_(context),
        executor_(context.get_executor()),
        config_(std::move(config)),
        url_(std::move(url)),
        ws_(MaybeTlsStream(executor_)),
        resolver_(executor_),
        connect_timer_(executor_),
        ack_timer_(executor_),
        idle_timer_(executor_),
        heartbeat_timer_(executor_),
        close_timer_(executor_),
        ending_timer_(executor_),
        send_watch_timer_(executor_) {}

  void start(SignedRequestHeaders signed_headers, StartDone done) {
    start_done_ = std::move(done);
    signed_ = std::move(signed_headers);
    asio::post(executor_, [self = shared_from_this()] { self->begin_connect(); });
  }

  // FrameWriter: the FIFO send queue, one message per turn. On the connection's own thread (a
  // request's answer, the heartbeat) the message is queued at once.
  void send_frame(OutgoingFrame frame, SendDone done) override {
    asio::dispatch(executor_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
      self->queue_.push_back(Outgoing{std::move(frame), std::move(done), false});
      self->pump_writes();
    });
  }

  void cancel() {
    asio::post(executor_, [self = shared_from_this()] {
      if (self->phase_ != Phase::Running) return;
      log_event(log::Level::Debug, "tunnel cancellation received", {{"application_id", self->config_.application_id}});
      self->end_reader();
    });
  }

  bool finished() const { return finished_.load(); }

  void wait_finished() {
    std::unique_lock lock(finish_mutex_);
    finish_cv_.wait(lock, [this] { return finished_.load(); });
  }

  void on_finished(std::function<void()> done) {
    {
      std::lock_guard lock(finish_mutex_);
      if (!finished_) {
        finish_waiters_.push_back(std::move(done));
        return;
      }
    }
    done();
  }

 private:
  enum class Phase { Connecting, AckWait, Running, Ending, Finished };
  enum class Heartbeat { Off, Waiting, Sending, Ended };

  struct Outgoing {
    OutgoingFrame frame;
    SendDone done;
    bool close = false;
  };

  // --- Connecting: resolve, TCP, TLS and upgrade under one limit. ---

  void begin_connect() {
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
  }

  void connect_to(std::vector<tcp::endpoint> endpoints) {
    if (endpoints.empty()) return fail_connect("IO error: could not resolve to any address");
    ws_.next_layer().lowest().async_connect(
        endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (self->connect_timed_out_) return self->fail_connect_timed_out();
          if (ec) return self->fail_connect(io_error_text(ec));
          // Each frame is written whole; its last piece must not wait for the peer's ACK.
          beast::error_code ignored;
          self->ws_.next_layer().lowest().socket().set_option(tcp::no_delay(true), ignored);
          if (self->url_.secure) return self->start_tls();
          self->upgrade();
        });
  }

  void start_tls() {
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

  void upgrade() {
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
                          self->connect_timer_.cancel();
                          self->upgrade_response_ = {};
                          self->send_handshake_frame();
                        });
  }

  void fail_connect_timed_out() {
    fail_connect("timed out after " + daemon::foundation::duration_debug_text(config_.timings.connect_limit));
  }

  void fail_connect(std::string detail) { fail_start(TunnelError::handshake("connect_async failed: " + detail)); }

  // A failed attempt drops the socket without a close message and leaves nothing running.
  void fail_start(TunnelError error) {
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

  void send_handshake_frame() {
    phase_ = Phase::AckWait;
    // Beast answers pings itself and hands no control frame to a read; each still counts as a
    // sign of life. The callback runs inside a read, on the connection's thread.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_inbound_ = WaitClock::now(); });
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

  void finish_start() {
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

  // --- Reading: one read in flight at a time, for the ack wait and then the reader. ---

  void read_next() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (phase_ == Phase::AckWait) {
      if (ec) {
        pending_end_ = ec;
      } else {
        if (ws_.got_text()) {
          if (auto ack = read_handshake_ack(beast::buffers_to_string(read_buffer_.data()))) {
            public_url_ = ack->public_url;
            log_event(log::Level::Debug, "handshake ack received",
                      {{"application_id", config_.application_id}, {"public_url", optional_debug_text(public_url_)}});
          }
        }
        consume_read_buffer();
      }
      finish_start();
      if (!ec && phase_ == Phase::Running) read_next();
      return;
    }
    if (phase_ != Phase::Running) return;
    if (ec) return on_read_end(ec);
    if (ws_.got_text()) {
      handle_text_frame(beast::buffers_to_string(read_buffer_.data()),
                        std::shared_ptr<FrameWriter>(shared_from_this()), client_, config_.local_port);
    } else {
      log_event(log::Level::Debug, "ignoring unexpected binary tunnel frame");
    }
    consume_read_buffer();
    last_inbound_ = WaitClock::now();
    read_next();
  }

  void consume_read_buffer() {
    read_buffer_.consume(read_buffer_.size());
    if (read_buffer_.capacity() > 1024 * 1024) read_buffer_.shrink_to_fit();
  }

  void on_read_end(beast::error_code ec) {
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
      log_event(log::Level::Info, "tunnel WebSocket closed by peer", {{"application_id", config_.application_id}});
    } else {
      log_event(log::Level::Warn, "tunnel read error",
                {{"application_id", config_.application_id}, {"error", ec.message()}});
    }
    end_reader();
  }

  // The idle limit runs from the last inbound message; rather than restarting a timer on every
  // message, the timer looks at when that was each time it fires.
  void watch_idle(WaitClock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::Running) return;
      const auto due = self->last_inbound_ + self->config_.timings.idle_limit;
      if (WaitClock::now() < due) return self->watch_idle(due);
      log_event(log::Level::Warn,
                "tunnel WebSocket idle for " +
                    daemon::foundation::duration_debug_text(self->config_.timings.idle_limit) + "; forcing reconnect",
                {{"application_id", self->config_.application_id}});
      self->end_reader();
    });
  }

  // A write that moves no byte for the idle limit means a peer that has stopped reading: the
  // connection is ended as for a dead peer, and the socket shut under the write.
  void watch_send() {
    // Each write counts from its own start.
    ws_.next_layer().note_write_progress();
    if (send_watched_) return;
    send_watched_ = true;
    arm_send_watch(ws_.next_layer().last_write_progress() + config_.timings.idle_limit);
  }

  void arm_send_watch(WaitClock::time_point at) {
    send_watch_timer_.expires_at(at);
    send_watch_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (!self->writing_ || self->write_closed_) {
        self->send_watched_ = false;
        return;
      }
      const auto due = self->ws_.next_layer().last_write_progress() + self->config_.timings.idle_limit;
      if (WaitClock::now() < due) return self->arm_send_watch(due);
      self->send_watched_ = false;
      if (self->phase_ == Phase::Running) {
        log_event(log::Level::Warn,
                  "tunnel WebSocket send stalled for " +
                      daemon::foundation::duration_debug_text(self->config_.timings.idle_limit) + "; forcing reconnect",
                  {{"application_id", self->config_.application_id}});
        self->end_reader();
      }
      self->abort_socket();
    });
  }

  void shut_socket() {
    beast::error_code ignored;
    ws_.next_layer().lowest().socket().close(ignored);
  }

  // Closes with a reset: what a peer that stopped reading still holds back is dropped at once,
  // rather than the kernel keeping it (and the connection) for minutes of zero-window probes.
  void abort_socket() {
    beast::error_code ignored;
    ws_.next_layer().lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    shut_socket();
  }

  // --- The heartbeat: a ping at once, then one per interval, until stopped or a send fails. ---

  void start_heartbeat() {
    heartbeat_ = Heartbeat::Waiting;
    next_ping_ = WaitClock::now();
    wait_for_tick();
  }

  void wait_for_tick() {
    heartbeat_timer_.expires_at(next_ping_);
    heartbeat_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->heartbeat_ != Heartbeat::Waiting) return;
      self->tick();
    });
  }

  void tick() {
    // A late tick moves the schedule: missed ticks are not caught up in a burst.
    const auto now = WaitClock::now();
    next_ping_ = now > next_ping_ + std::chrono::milliseconds(5) ? now + config_.timings.ping_interval
                                                                 : next_ping_ + config_.timings.ping_interval;
    log_event(log::Level::Debug, "sending tunnel ping", {{"application_id", config_.application_id}});
    heartbeat_ = Heartbeat::Sending;
    send_text(ping_frame_text(), [self = shared_from_this()](std::optional<std::string> error) {
      if (error) {
        log_event(log::Level::Warn, "failed to send tunnel ping; connection likely dead",
                  {{"application_id", self->config_.application_id}, {"error", *error}});
        return self->heartbeat_ended();
      }
      if (self->stop_heartbeat_) return self->heartbeat_ended(true);
      self->heartbeat_ = Heartbeat::Waiting;
      self->wait_for_tick();
    });
  }

  void stop_heartbeat() {
    stop_heartbeat_ = true;
    if (heartbeat_ == Heartbeat::Waiting) {
      heartbeat_timer_.cancel();
      heartbeat_ended(true);
    } else if (heartbeat_ != Heartbeat::Sending) {
      heartbeat_ = Heartbeat::Ended;
      continue_ending();
    }
  }

  void heartbeat_ended(bool stopped = false) {
    if (stopped) log_event(log::Level::Debug, "stopping tunnel heartbeat", {{"application_id", config_.application_id}});
    heartbeat_ = Heartbeat::Ended;
    continue_ending();
  }

  // --- Ending: stop the heartbeat, wait for it, close the write half, then finished. ---

  void end_reader() {
    if (phase_ != Phase::Running) return;
    phase_ = Phase::Ending;
    idle_timer_.cancel();
    // A send that the peer holds up (its socket buffer full) would keep the heartbeat, and with it
    // the end, waiting for ever: after the grace the socket is shut, which fails that send.
    ending_timer_.expires_after(kEndingGrace);
    ending_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ == Phase::Finished) return;
      self->abort_socket();
    });
    stop_heartbeat();
  }

  void continue_ending() {
    if (phase_ != Phase::Ending || heartbeat_ != Heartbeat::Ended || close_queued_) return;
    close_queued_ = true;
    queue_.push_back(Outgoing{{}, {}, true});
    pump_writes();
  }

  void pump_writes() {
    while (!writing_ && !queue_.empty()) {
      Outgoing next = std::move(queue_.front());
      queue_.pop_front();
      if (write_closed_) {
        if (next.done) asio::post(executor_, [done = std::move(next.done)] { done(std::string(kClosedText)); });
        if (next.close) on_closed();
        continue;
      }
      writing_ = true;
      if (next.close) {
        close_timer_.expires_after(kCloseGrace);
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          self->abort_socket();
        });
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
          self->close_timer_.cancel();
          self->writing_ = false;
          self->write_closed_ = true;
          self->on_closed();
          self->pump_writes();
        });
        return;
      }
      auto item = std::make_shared<Outgoing>(std::move(next));
      if (item->frame.finish) item->frame.finish(item->frame.text);
      watch_send();
      ws_.text(true);
      ws_.async_write(asio::buffer(item->frame.text), [self = shared_from_this(), item](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) self->write_closed_ = true;
        if (item->done) item->done(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
        self->pump_writes();
      });
    }
  }

  void on_closed() {
    shut_socket();
    if (phase_ != Phase::Ending) return;
    phase_ = Phase::Finished;
    ending_timer_.cancel();
    send_watch_timer_.cancel();
    mark_finished();
  }

  void mark_finished() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(finish_mutex_);
      finished_ = true;
      waiters.swap(finish_waiters_);
    }
    finish_cv_.notify_all();
    for (auto& w : waiters) w();
  }

  asio::io_context& context_;
  Executor executor_;
  TunnelClientConfig config_;
  WsUrl url_;
  SignedRequestHeaders signed_;
  StartDone start_done_;

  WsStream ws_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tls_context_;
  websocket::response_type upgrade_response_;
  asio::steady_timer connect_timer_;
  asio::steady_timer ack_timer_;
  asio::steady_timer idle_timer_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer ending_timer_;
  asio::steady_timer send_watch_timer_;
  bool connect_timed_out_ = false;

  Phase phase_ = Phase::Connecting;
  std::optional<std::string> public_url_;
  std::optional<beast::error_code> pending_end_;
  beast::flat_buffer read_buffer_;
  WaitClock::time_point last_inbound_{};
  std::shared_ptr<ForwardingClient> client_;

  Heartbeat heartbeat_ = Heartbeat::Off;
  bool stop_heartbeat_ = false;
  std::chrono::steady_clock::time_point next_ping_{};

  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool write_closed_ = false;
  bool close_queued_ = false;
  bool send_watched_ = false;

  std::atomic<bool> finished_{false};
  std::mutex finish_mutex_;
  std::condition_variable finish_cv_;
  std::vector<std::function<void()>> finish_waiters_;
};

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
  auto connection = std::make_shared<TunnelConnection>(runtime.next_context(), std::move(config), std::move(*url));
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
