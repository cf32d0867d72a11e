// The tunnel's send queue: one queue of text messages, shared by the reader, the heartbeat and every
// pong and request of the connection, written one at a time, each whole; the close frame ends it.
// Answers go in order; the heartbeat's pings and the pongs go ahead of the answers queued, so a
// broker that has answers waiting still hears from the tunnel after the frame being written.
#include "tunnel/connection/connection_parts.h"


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
      // One at hand on the wire fills its first fragment before it goes.
      if (!write_closed_ && take_stream_turn(std::move(next.stream))) {
        if (stream_fragment_ready()) return write_stream_fragment();
        return;
      }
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

}  // namespace velk::tunnel
