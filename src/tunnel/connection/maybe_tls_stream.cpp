// The transport under the WebSocket: the connection's frames beside Beast's, the peer's frames
// checked as they are read, and Beast's teardown of it.
#include "tunnel/connection/maybe_tls_stream.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace velk::tunnel::connection_parts {

void teardown(beast::role_type role, MaybeTlsStream& stream, beast::error_code& ec) {
  if (stream.tls()) {
    beast::teardown(role, *stream.tls(), ec);
  } else {
    beast::teardown(role, stream.lowest(), ec);
  }
}

void beast_close_socket(MaybeTlsStream& stream) { beast::close_socket(stream.lowest()); }

namespace {
// A frame is handed to the kernel in as few writes as it takes, not 64 KiB at a time.
constexpr std::size_t kWholeFrame = std::size_t{1} << 30;
}  // namespace

std::size_t MaybeTlsStream::bytes_waiting() {
  std::size_t waiting = held_back_.size();
  // Over TLS, bytes in the socket may be a record not yet whole, which no read takes yet.
  if (tls_) return waiting + static_cast<std::size_t>(std::max(::SSL_pending(tls_->native_handle()), 0));
  if (read_pending_ && socket_drained_) return waiting;
  int unread = 0;
  if (::ioctl(tcp_.socket().native_handle(), FIONREAD, &unread) == 0 && unread > 0) {
    waiting += static_cast<std::size_t>(unread);
  }
  return waiting;
}

void MaybeTlsStream::write_frame(std::array<asio::const_buffer, 2> buffers, FrameDone done) {
  if (closed_for_frames_) {
    return asio::post(get_executor(), [done = std::move(done)] { done(asio::error::operation_aborted, 0); });
  }
  if (beast_frame_left_ > 0) {
    waiting_frame_ = [this, buffers, done = std::move(done)]() mutable { write_frame(buffers, std::move(done)); };
    return;
  }
  // The kernel wakes no writer when a socket's unsent bytes fall below a mark it was not given:
  // looked at again after a wait that grows while the peer takes nothing, 1 ms to 64 ms. (`done`
  // keeps the connection, and this stream, until the wait ends.)
  if (const auto held = unsent_limit_ > 0 ? unsent() : std::nullopt; held && *held >= unsent_limit_) {
    drain_look_ = std::clamp(2 * drain_look_, std::chrono::milliseconds(1), std::chrono::milliseconds(64));
    drain_wait_.expires_after(drain_look_);
    drain_wait_.async_wait([this, buffers, done = std::move(done)](beast::error_code) mutable {
      write_frame(buffers, std::move(done));
    });
    return;
  }
  drain_look_ = std::chrono::milliseconds(0);
  own_frame_ = true;
  asio::async_write(
      below_, buffers, [](beast::error_code ec, std::size_t) -> std::size_t { return ec ? 0 : kWholeFrame; },
      [this, done = std::move(done)](beast::error_code ec, std::size_t n) {
        own_frame_ = false;
        if (ec) closed_for_frames_ = true;
        if (held_write_) {
          auto held = std::move(held_write_);
          held_write_ = nullptr;
          held();
        }
        done(ec, n);
      });
}

std::size_t MaybeTlsStream::look_at_read(std::span<const asio::mutable_buffer> pieces, std::size_t n,
                                         beast::error_code& ec) {
  if (inbound_fault_) {
    ec = asio::error::connection_aborted;
    return 0;
  }
  if (ec || (upgrade_answered_ && !framing_)) return n;
  std::size_t seen = 0;
  for (const auto& piece : pieces) {
    if (seen == n) break;
    const auto* bytes = static_cast<const unsigned char*>(piece.data());
    const std::size_t size = std::min(piece.size(), n - seen);
    if (!upgrade_answered_) {
      static constexpr std::string_view kBlankLine = "\r\n\r\n";
      for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(bytes[i]);
        head_end_seen_ = c == kBlankLine[head_end_seen_] ? head_end_seen_ + 1 : c == '\r' ? 1 : 0;
        if (head_end_seen_ < kBlankLine.size()) continue;
        upgrade_answered_ = true;
        // What came after the head waits for the next read, before what it held back already.
        std::string after(reinterpret_cast<const char*>(bytes + i + 1), size - i - 1);
        std::size_t rest_seen = seen + size;
        for (const auto* rest = &piece + 1; rest != pieces.data() + pieces.size() && rest_seen < n; ++rest) {
          const std::size_t take = std::min(rest->size(), n - rest_seen);
          after.append(static_cast<const char*>(rest->data()), take);
          rest_seen += take;
        }
        held_back_.insert(0, after);
        return seen + i + 1;
      }
    } else {
      const auto verdict = frame_check_.look(bytes, size);
      auto* writable = static_cast<unsigned char*>(piece.data());
      if (verdict.recode_at) writable[*verdict.recode_at] = InboundFrameCheck::kNormalCloseLowByte;
      if (verdict.fault) {
        inbound_fault_ = verdict.fault;
        const std::size_t clean = seen + verdict.clean;
        if (clean == 0) ec = asio::error::connection_aborted;
        return clean;
      }
    }
    seen += size;
  }
  return n;
}

void MaybeTlsStream::begin_beast_frame(const unsigned char* head, std::size_t got, std::size_t offered) {
  const auto extent = frame_extent(head, got);
  // Beast starts each frame's first write with its whole head; were one ever cut short, that
  // write alone is taken for the frame.
  beast_frame_left_ = extent ? extent->size : offered;
  beast_close_ = extent && extent->close;
}

void MaybeTlsStream::beast_frame_written(beast::error_code ec, std::size_t n) {
  beast_frame_left_ -= std::min<std::uint64_t>(n, beast_frame_left_);
  if (ec) {
    closed_for_frames_ = true;
    beast_frame_left_ = 0;
  }
  if (beast_frame_left_ > 0) return;
  if (beast_close_) closed_for_frames_ = true;
  if (waiting_frame_) {
    auto next = std::move(waiting_frame_);
    waiting_frame_ = nullptr;
    asio::post(get_executor(), std::move(next));
  }
}

}  // namespace velk::tunnel::connection_parts
