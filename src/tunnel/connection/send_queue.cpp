// The tunnel's send queue: one queue of text messages, shared by the reader, the heartbeat and every
// pong and request of the connection, written one at a time, each whole; the close frame ends it.
// Answers go in order; the heartbeat's pings and the pongs go ahead of the answers queued, so a
// broker that has answers waiting still hears from the tunnel after the frame being written.
#include "tunnel/connection/connection_parts.h"

#include <sys/ioctl.h>

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "daemon/foundation/large_allocations.h"
#include "tunnel/wire/protocol.h"

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

// On the connection's own thread (a request's answer, the heartbeat) the message is queued at once.
void TunnelConnection::send_frame(OutgoingFrame frame, SendDone done) {
  asio::dispatch(executor_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
    if (frame.error) return self->queue_error_answer(std::move(frame));
    self->queue_.push_back(Outgoing{std::move(frame), std::move(done), false});
    self->pump_writes();
  });
}

// A record of a few bytes rather than a frame: a broker that sends while it reads nothing may be
// owed hundreds of thousands. The queue keeps one place for each run of them.
void TunnelConnection::queue_error_answer(OutgoingFrame frame) {
  owed_answers_.push(std::move(frame));
  if (queue_.empty() || queue_.back().errors == 0) {
    Outgoing run{};
    run.errors = 1;
    queue_.push_back(std::move(run));
  } else {
    ++queue_.back().errors;
  }
  pump_writes();
}

// RFC 6455 lets a peer's pings be answered by one pong for the latest; a later ping's pong would
// be the same text, so the one queued stands for it.
void TunnelConnection::send_pong() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    if (self->pong_queued_) return;
    self->pong_queued_ = true;
    Outgoing pong{{pong_frame_text(), {}}, {}, false};
    pong.pong = true;
    self->queue_ahead(std::move(pong));
  });
}

// Behind the pings and pongs queued already, ahead of every answer. Each message is a frame of its
// own, so one written between two answers interleaves with no message.
void TunnelConnection::queue_ahead(Outgoing item) {
  item.control = true;
  const auto first_answer = std::find_if(queue_.begin(), queue_.end(), [](const Outgoing& o) { return !o.control; });
  queue_.insert(first_answer, std::move(item));
  pump_writes();
}

void TunnelConnection::pump_writes() {
  queue_peak_ = std::max(queue_peak_, queue_.size() + owed_answers_.size());
  // The frames of a flood drained: their small blocks' pages, and those of the requests they
  // answered, go back rather than stay in the worker's heap. The walk runs off the worker.
  if (queue_.empty() && !writing_ && queue_peak_ >= kFloodFrames) {
    queue_peak_ = 0;
    daemon::foundation::release_free_heap_pages_in_background();
  }
  while (!writing_) {
    // A connection that fails sends its close next, between two fragments of a message if it must.
    if (failing_code_ && !write_closed_) {
      writing_ = true;
      return write_fault_close(*failing_code_);
    }
    // A streamed answer's message on the wire: its fragments alone, as its body comes.
    if (stream_on_wire_) {
      if (write_closed_) {
        drop_streams();
        continue;
      }
      if (!stream_fragment_ready()) return;
      return write_stream_fragment();
    }
    const auto ready = next_to_write();
    if (ready == queue_.end()) break;
    if (!write_closed_ && !ready->control && !ready->close && reader_behind()) {
      answers_wait_for_reader_ = true;
      return;
    }
    if (!ready->control && !ready->close) answers_waiting_since_.reset();
    Outgoing next = std::move(*ready);
    queue_.erase(ready);
    if (next.pong) pong_queued_ = false;
    if (next.stream) {
      // Written whole or cut before it began, or the connection closed: nothing more of it goes.
      if (!write_closed_ && take_stream_turn(std::move(next.stream))) return write_stream_fragment();
      continue;
    }
    if (write_closed_) {
      const bool close = next.close;
      drop_unsent(std::move(next));
      if (close) on_closed();
      continue;
    }
    writing_ = true;
    if (next.close) {
      // A peer whose frames failed the connection is told why; its answer is not waited for.
      if (const auto& fault = ws_.next_layer().inbound_fault()) return write_fault_close(fault->close_code);
      // The peer's answer to the close frame is waited for under the ending watch.
      ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->write_closed_ = true;
        self->on_closed();
        self->pump_writes();
      });
      return;
    }
    if (next.errors > 0) return write_error_answers(next.errors);
    auto item = std::make_shared<Outgoing>(std::move(next));
    if (item->frame.finish) item->frame.finish(item->frame.text);
    watch_send();
    write_text_frame(*item, [self = shared_from_this(), item](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec && !self->write_closed_) {
        self->write_closed_ = true;
        // Aborted is the connection's own doing (a reset, Beast's close); anything else failed.
        if (ec != asio::error::operation_aborted) self->own_write_failed(ec);
      }
      // Written whole, or never to be: its buffer is free for the next answer.
      self->buffers_->give(std::move(item->frame.text));
      item->frame.room = {};
      item->frame.owed = {};
      if (ec == asio::error::operation_aborted) {
        self->drop_unsent(std::move(*item));
      } else if (item->done) {
        item->done(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
      }
      self->look_at_socket();
      self->pump_writes();
    });
  }
  if (write_closed_) report_dropped_answers();
}

// An answer's write takes about a turn of the worker, and so does each frame read: were they to
// alternate, requests queued ahead of a ping or a close would each let an answer out before it.
// A broker that sends without pause (pings) is not owed the reader's every turn: once the answers
// have waited kAnswersWaitForReaderAtMost, the next one goes.
bool TunnelConnection::reader_behind() {
  if (phase_ != Phase::Running || reading_held_) return false;
  auto& stream = ws_.next_layer();
  if (stream.frames_whole() < frames_taken_ + kReaderBacklogFrames && stream.bytes_waiting() < kReaderBacklogBytes) {
    return false;
  }
  const auto now = WaitClock::now();
  if (!answers_waiting_since_) answers_waiting_since_ = now;
  return now - *answers_waiting_since_ < kAnswersWaitForReaderAtMost;
}

// The reader took something: the answers go on unless more waits.
void TunnelConnection::answers_after_reader() {
  if (!answers_wait_for_reader_) return;
  answers_wait_for_reader_ = false;
  pump_writes();
}

// Their frames are built and masked into a kept buffer, as many as kErrorAnswersPerWrite takes.
void TunnelConnection::write_error_answers(std::size_t run) {
  auto batch = std::make_shared<std::string>(buffers_->take(kErrorAnswersPerWrite + 4096));
  batch->clear();
  const std::size_t written = owed_answers_.write_frames(run, kErrorAnswersPerWrite, mask_keys_, *batch);
  if (written < run) {
    Outgoing rest{};
    rest.errors = run - written;
    queue_.insert(std::find_if(queue_.begin(), queue_.end(), [](const Outgoing& o) { return !o.control; }),
                  std::move(rest));
  }
  auto done = [self = shared_from_this(), batch, written](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec && !self->write_closed_) {
      self->write_closed_ = true;
      if (ec != asio::error::operation_aborted) self->own_write_failed(ec);
    }
    self->buffers_->give(std::move(*batch));
    if (ec == asio::error::operation_aborted) self->answers_dropped_ += written;
    self->owed_answers_.settle(written);
    // What held the reading may be gone.
    if (self->reading_held_for_owed_ && self->owed_answers_.owed() <= kOwedAnswersFloor) self->resume_reading();
    self->look_at_socket();
    self->pump_writes();
  };
  // No mask key could be had.
  if (written == 0) return asio::post(executor_, [done = std::move(done)]() mutable { done(asio::error::no_recovery, 0); });
  watch_send();
  ws_.next_layer().write_frame({asio::buffer(*batch), asio::const_buffer()}, std::move(done));
}

// The frame is masked where it lies (its text is not read again: its buffer only serves the next
// answer) and goes out with its head in one write.
// A text longer than a streamed answer's fragment goes as a message in fragments of that size, so
// that a control frame of Beast's (a pong, the close) waits behind one of them at most, not behind
// megabytes of an answer held whole.
void TunnelConnection::write_text_frame(Outgoing& item, MaybeTlsStream::FrameDone done, std::size_t from) {
  const auto key = mask_keys_.next();
  if (!key) {
    return asio::post(executor_, [done = std::move(done)] { done(asio::error::no_recovery, 0); });
  }
  std::string& text = item.frame.text;
  const std::size_t size = std::min(text.size() - from, kStreamFragmentBytes);
  const bool last = from + size == text.size();
  item.head = masked_text_frame_head(size, *key);
  item.head.bytes[0] = static_cast<unsigned char>((last ? 0x80 : 0x00) | (from == 0 ? 0x01 : 0x00));
  mask_in_place(text.data() + from, size, *key);
  const auto part = asio::buffer(text.data() + from, size);
  if (last) return ws_.next_layer().write_frame({asio::buffer(item.head.bytes.data(), item.head.size), part}, std::move(done));
  ws_.next_layer().write_frame({asio::buffer(item.head.bytes.data(), item.head.size), part},
                               [this, &item, done = std::move(done), next = from + size](beast::error_code ec,
                                                                                         std::size_t n) mutable {
                                 if (ec) return done(ec, n);
                                 write_text_frame(item, std::move(done), next);
                               });
}

void TunnelConnection::write_fault_close(std::uint16_t code) {
  const auto frame = std::make_shared<CloseFrame>(masked_close_frame(code, mask_keys_.next().value_or(MaskKey{})));
  ws_.next_layer().write_frame(
      {asio::buffer(frame->head.bytes.data(), frame->head.size), asio::buffer(frame->payload)},
      [self = shared_from_this(), frame](beast::error_code, std::size_t) {
        self->writing_ = false;
        self->write_closed_ = true;
        self->on_closed();
        self->pump_writes();
      });
}

void TunnelConnection::on_closed() {
  shut_socket();
  drop_streams();
  if (phase_ != Phase::Ending) return;
  phase_ = Phase::Finished;
  ending_timer_.cancel();
  send_watch_timer_.cancel();
  pool_watch_timer_.cancel();
  mark_finished();
}

// A frame of the connection's that could not be written leaves the stream broken for good. The
// tunnel ends as for a failed write of Beast's, and the socket is closed under Beast's read, so the
// reader ends and the peer sees the end rather than a tunnel that goes on answering its pings.
void TunnelConnection::own_write_failed(beast::error_code ec) {
  if (phase_ == Phase::Running) {
    log_event(log::Level::Warn, "tunnel WebSocket send failed; forcing reconnect",
              {{"application_id", config_.application_id}, {"error", ec.message()}});
    end_reader();
  }
  abort_socket();
}

void TunnelConnection::mark_finished() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(finish_mutex_);
    finished_ = true;
    waiters.swap(finish_waiters_);
  }
  finish_cv_.notify_all();
  for (auto& w : waiters) w();
}

void TunnelConnection::shut_socket() {
  beast::error_code ignored;
  ws_.next_layer().lowest().socket().close(ignored);
}

// --- The transport under the WebSocket: the connection's frames beside Beast's. ---
namespace connection_parts {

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

}  // namespace connection_parts

}  // namespace velk::tunnel
