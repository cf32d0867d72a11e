#pragma once
// The WebSocket's transport (MaybeTlsStream): TCP with TLS on top for wss, the connection's own
// frames written beside Beast's, and the peer's frames checked as they are read. Private to the
// connection's files, through connection_parts.h; it brings Beast in.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/version.hpp>

#include "daemon/foundation/clock.h"
#include "tunnel/wire/socket_backlog.h"
#include "tunnel/wire/websocket_frame.h"

namespace velk::tunnel::connection_parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using daemon::foundation::WaitClock;

// After the closing handshake the broker is to end TCP first (RFC 6455 7.1.1); one that has not
// within this long has its connection closed by the tunnel.
inline constexpr auto kPeerCloseWait = std::chrono::seconds(2);

// The stream below relies on how Beast 1.81 writes a WebSocket: one write at a time, and each
// frame's whole head in the first buffer of its first write. Check both again before building
// with another Boost, then move the version here.
static_assert(BOOST_VERSION == 108100, "MaybeTlsStream's frame tracking is verified with Boost 1.81 only");

// The WebSocket's transport: TCP, with TLS on top for wss. One stream type keeps one WebSocket
// instantiation for both schemes. It notes when a write last moved bytes, for the send watches.
//
// From the upgrade on, frames reach it two ways: Beast's own (the handshake frame, its pongs and
// close frames) through async_write_some, and the connection's text frames through write_frame,
// each masked in place and written in one go. Each frame goes out whole before the other writer
// starts one: a frame of the connection's holds Beast's next write back until it is out, and
// Beast's frame, whose extent its first bytes give, holds the connection's back.
class MaybeTlsStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using FrameDone = std::function<void(beast::error_code, std::size_t)>;

  explicit MaybeTlsStream(const executor_type& executor)
      : tcp_(executor), close_wait_(executor), drain_wait_(executor) {}
  MaybeTlsStream(const MaybeTlsStream&) = delete;
  MaybeTlsStream& operator=(const MaybeTlsStream&) = delete;

  WaitClock::time_point last_write_progress() const { return last_write_progress_; }
  // The bytes written to the transport so far.
  std::uint64_t bytes_written() const { return bytes_written_; }
  void note_write_progress() { last_write_progress_ = WaitClock::now(); }
  // When a read last brought bytes: a message of megabytes comes in many of them.
  WaitClock::time_point last_read_progress() const { return last_read_progress_; }

  executor_type get_executor() { return lowest().get_executor(); }
  beast::tcp_stream& lowest() { return tls_ ? tls_->next_layer() : tcp_; }
  ssl::stream<beast::tcp_stream>* tls() { return tls_.get(); }
  // Puts TLS over the connected TCP stream.
  ssl::stream<beast::tcp_stream>& start_tls(ssl::context& context) {
    tls_ = std::make_unique<ssl::stream<beast::tcp_stream>>(std::move(tcp_), context);
    return *tls_;
  }

  // Everything Beast writes from now on is whole frames.
  void start_framing() { framing_ = true; }
  // Writes one whole frame of the connection's once no frame of Beast's is part-way out; after
  // Beast's close frame or a failed write, none.
  void write_frame(std::array<asio::const_buffer, 2> buffers, FrameDone done);
  // Where the kernel does not hold the socket's unsent bytes to a mark, the connection's frames do:
  // each waits to begin while the socket holds `bytes` unsent (Beast's control frames do not).
  void hold_unsent_to(std::size_t bytes) { unsent_limit_ = bytes; }
  // What the socket holds not yet sent; none when no look answers.
  std::optional<std::size_t> unsent() { return unsent_bytes(lowest().socket().native_handle()); }

  // What the peer's frames were failed for; none while they pass.
  const std::optional<FrameFault>& inbound_fault() const { return inbound_fault_; }
  // Beast's end of the connection once the close frames are out. After a closing handshake the
  // peer may end TCP first, for kPeerCloseWait, and then the connection is closed; where Beast
  // failed the connection (no close of the peer's read), it is closed at once (RFC 6455 7.1.7).
  // The teardown of Beast's own ends only at the peer's end of stream, however long that takes.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    if (!frame_check_.peer_closed()) {
      close_transport();
      return asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable {
        std::move(handler)(beast::error_code{});
      });
    }
    close_wait_.expires_after(kPeerCloseWait);
    close_wait_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      close_wait_over_ = true;
      close_transport();
    });
    auto done = asio::bind_executor(executor, [this, handler = std::forward<Handler>(handler)](beast::error_code ec) mutable {
      close_wait_.cancel();
      // The connection closed it itself: the handshake is over all the same.
      if (close_wait_over_) ec = {};
      std::move(handler)(ec);
    });
    if (tls_) return beast::async_teardown(role, *tls_, std::move(done));
    beast::async_teardown(role, lowest(), std::move(done));
  }
  // The peer's messages and control frames read whole (not yet all taken by the WebSocket).
  std::uint64_t frames_whole() const { return frame_check_.frames_whole(); }
  // The peer's bytes in and not yet read: in the socket, or decrypted by TLS.
  std::size_t bytes_waiting();
  // Runs after each read of the transport's, on the connection's thread.
  void on_read_done(std::function<void()> done) { read_done_ = std::move(done); }

  // Reads for Beast. Nothing past the upgrade's answer is given before it is taken (held back,
  // and given at the next read), so every frame's bytes pass the frame check once framing began.
  // A frame at fault is not given: the bytes before it are, then the read fails.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto looked = asio::bind_executor(executor, [this, buffers, handler = std::forward<Handler>(handler)](
                                                    beast::error_code ec, std::size_t n) mutable {
      // Beast reads into one or two buffers.
      boost::container::small_vector<asio::mutable_buffer, 2> pieces(asio::buffer_sequence_begin(buffers),
                                                                     asio::buffer_sequence_end(buffers));
      // Bytes held back come from no read of the socket's.
      socket_drained_ = read_pending_ && !tls_ && !ec && n < asio::buffer_size(buffers);
      read_pending_ = false;
      if (n > 0) last_read_progress_ = WaitClock::now();
      n = look_at_read(std::span<const asio::mutable_buffer>(pieces.data(), pieces.size()), n, ec);
      if (read_done_) read_done_();
      std::move(handler)(ec, n);
    });
    if (inbound_fault_ || !held_back_.empty()) {
      const std::size_t n = inbound_fault_ ? 0 : asio::buffer_copy(buffers, asio::buffer(held_back_));
      held_back_.erase(0, n);
      return asio::post(executor, [looked = std::move(looked), n]() mutable { looked(beast::error_code{}, n); });
    }
    read_pending_ = true;
    if (tls_) return tls_->async_read_some(buffers, std::move(looked));
    tcp_.async_read_some(buffers, std::move(looked));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (own_frame_) {
      auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
      held_write_ = [this, buffers, held] { async_write_some(buffers, std::move(*held)); };
      return;
    }
    if (framing_ && beast_frame_left_ == 0) {
      std::array<unsigned char, 14> head{};
      const std::size_t got = asio::buffer_copy(asio::buffer(head), buffers);
      begin_beast_frame(head.data(), got, asio::buffer_size(buffers));
    }
    write_some_below(buffers, std::forward<Handler>(handler), framing_);
  }

 private:
  // The stream as the connection's own frame writes see it: straight to the transport.
  struct Below {
    using executor_type = MaybeTlsStream::executor_type;
    MaybeTlsStream& stream;
    executor_type get_executor() { return stream.get_executor(); }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
      stream.write_some_below(buffers, std::forward<Handler>(handler), false);
    }
  };

  // One write to the transport, noted for the send watches and, for Beast's frames, counted off.
  template <class Buffers, class Handler>
  void write_some_below(const Buffers& buffers, Handler&& handler, bool beast_frame) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto noted = asio::bind_executor(executor, [this, beast_frame, handler = std::forward<Handler>(handler)](
                                                   beast::error_code ec, std::size_t n) mutable {
      if (n > 0) {
        note_write_progress();
        bytes_written_ += n;
      }
      if (beast_frame) beast_frame_written(ec, n);
      std::move(handler)(ec, n);
    });
    if (tls_) return tls_->async_write_some(buffers, std::move(noted));
    tcp_.async_write_some(buffers, std::move(noted));
  }
  void begin_beast_frame(const unsigned char* head, std::size_t got, std::size_t offered);
  // Of `n` bytes read into `pieces`, those given to Beast: up to the end of the upgrade's answer
  // (the rest held back), or before a frame at fault (then a failed read).
  std::size_t look_at_read(std::span<const asio::mutable_buffer> pieces, std::size_t n, beast::error_code& ec);
  void beast_frame_written(beast::error_code ec, std::size_t n);
  void close_transport() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  beast::tcp_stream tcp_;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls_;
  WaitClock::time_point last_write_progress_{};
  std::uint64_t bytes_written_ = 0;
  WaitClock::time_point last_read_progress_{};

  Below below_{*this};
  bool framing_ = false;
  bool own_frame_ = false;               // a frame of the connection's is being written
  std::uint64_t beast_frame_left_ = 0;   // bytes of Beast's frame not yet written
  bool beast_close_ = false;             // Beast's frame being written is a close frame
  bool closed_for_frames_ = false;       // Beast's close frame went out, or a write failed
  std::function<void()> held_write_;     // Beast's write, waiting for the connection's frame
  std::function<void()> waiting_frame_;  // the connection's frame, waiting for Beast's
  bool upgrade_answered_ = false;        // the answer's head was read whole
  std::size_t head_end_seen_ = 0;        // of the blank line that ends it
  std::string held_back_;                // read past it, not yet given
  InboundFrameCheck frame_check_;
  std::optional<FrameFault> inbound_fault_;
  asio::steady_timer close_wait_;  // the peer's turn to end TCP after the closing handshake
  bool close_wait_over_ = false;
  std::size_t unsent_limit_ = 0;        // kept by the frames themselves; 0: by the kernel
  asio::steady_timer drain_wait_;       // a frame's wait for the socket to send what it holds
  std::chrono::milliseconds drain_look_{0};
  std::function<void()> read_done_;
  // A read of the socket is under way and the last one emptied it: what came since goes to that
  // read at the worker's next look at its sockets, as an answer's write completion does, so the
  // kernel need not be asked how much waits (one call less per answer for a broker kept up with).
  bool read_pending_ = false;
  bool socket_drained_ = false;
};

// Beast's customisation points for closing the transport under the WebSocket.
template <class Handler>
void async_teardown(beast::role_type role, MaybeTlsStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}
void teardown(beast::role_type role, MaybeTlsStream& stream, beast::error_code& ec);
void beast_close_socket(MaybeTlsStream& stream);

using WsStream = websocket::stream<MaybeTlsStream>;

}  // namespace velk::tunnel::connection_parts
