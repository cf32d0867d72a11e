// The answers streamed: each one text message written in fragments, so that a tunnel holds of its
// large answers no more than its window in memory, whatever its broker's pace. A data frame may not
// come inside another message, so one message at a time is on the wire, and a message begins only
// once its answer's body is whole in the tunnel's hands: in memory within the window, the rest in
// the answer's spill file (answer_spill.h, stream_window.h), whose every step that may wait runs
// on a blocking thread: the worker serves its sockets meanwhile, and the answer waits for the step;
// or at hand, its rest in its local socket, where a read never waits: it reads on as it is written.
// A local application that stalls a body then holds its own answer alone; the others go as they
// come. Beast's pongs and close go between fragments. The window is given back as the socket takes
// each fragment's write: a broker that stops reading stops the writes, and the answers wait for it
// holding their window and their files.
// An answer that can have no file is live: its message may begin with what it has, as answers
// went before files, and a body it then cuts short fails the tunnel.
#include "tunnel/connection/answer_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/post.hpp>

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

// A producer left waiting when the connection goes is not woken: only the worker's end frees it.
// Closing a file may wait on its file system: the files go to a blocking thread.
TunnelConnection::~TunnelConnection() {
  for (auto& stream : streams_) stream->ready_ = nullptr;
  for (auto& slot : spill_slots_) {
    if (slot.file) runtime_.run_blocking(file_queue_, [file = std::move(slot.file)] {});
  }
}

// The stream takes its place at the back of the queue: its message begins once the frames queued
// ahead of it are out and its body is whole (frames behind it that are ready go first meanwhile),
// and from now on it may read as far as the window and its file let it.
std::shared_ptr<AnswerStream> TunnelConnection::open_stream() {
  if (write_closed_ || close_queued_ || failing_code_ || phase_ == Phase::Finished) return nullptr;
  auto stream = std::make_shared<Stream>(weak_from_this(), executor_, config_.answer_spill_folder.empty());
  streams_.push_back(stream);
  Outgoing begins{};
  begins.stream = stream;
  queue_.push_back(std::move(begins));
  return stream;
}

// The first frame queued that can go now: a stream whose body is not yet whole waits in its place
// while the frames behind it go, and one that ended before its turn leaves the queue.
std::deque<TunnelConnection::Outgoing>::iterator TunnelConnection::next_to_write() {
  auto it = queue_.begin();
  while (it != queue_.end() && it->stream && !write_closed_) {
    if (it->stream->over) {
      it = queue_.erase(it);
    } else if (!it->stream->may_begin()) {
      ++it;
    } else {
      break;
    }
  }
  return it;
}

bool TunnelConnection::take_stream_turn(std::shared_ptr<Stream> stream) {
  if (stream->over) return false;
  stream_on_wire_ = std::move(stream);
  wake_streams();
  return true;
}

bool TunnelConnection::stream_fragment_ready() const { return stream_on_wire_->fragment_ready(); }

StreamRoom TunnelConnection::stream_room_now(const Stream& stream) const {
  // A text being written to its file is still the stream's: nothing more is read before it is in.
  if (stream.over || stream.file_writing_ || write_closed_ || failing_code_) return {};
  // At hand: its bytes wait in its socket for its turn, and on the wire it reads as a live one does.
  const bool on_wire = &stream == stream_on_wire_.get();
  if (stream.at_hand() && !on_wire) return {};
  Spill spill = Spill::Yes;
  if (stream.live_ || stream.at_hand() || !spill_allowed()) {
    spill = Spill::No;
  } else if (sends_stalled_) {
    spill = Spill::Wait;
  }
  // Only past the tunnel's bound does it matter whether this is the oldest.
  const auto oldest = [&] {
    const auto first = std::find_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->unfinished(); });
    return first != streams_.end() && first->get() == &stream;
  };
  const bool past_bound = stream_window_.filed() + kStreamFragmentBytes > kTunnelSpillBytes;
  const StreamRoom room = stream_window_.room(stream.hold_, stream.appended_ ? stream.text_counted_ : 0, on_wire,
                                              spill, past_bound && oldest());
  // Live already: it waits for memory, or for its turn on the wire.
  if (room.go_live && (stream.live_ || stream.at_hand())) return {};
  return room;
}

std::size_t TunnelConnection::stream_room(Stream& stream) {
  // A room told again stands in for the one told before.
  if (stream.hold_.told_file) stream.give_process_spill(stream.hold_.told);
  const StreamRoom room = stream_room_with_file(stream);
  if (room.go_live || (room.to_file && !give_stream_file(stream, room.bytes))) {
    // Its message may begin now with the text it has, and read on once on the wire.
    stream.live_ = true;
    pump_writes();
    return 0;
  }
  if (room.bytes == 0) return 0;
  // The text so far is memory's: what follows goes to the file after it.
  if (room.to_file && stream.appended_ && !stream.text_.empty()) seal_stream_text(stream);
  // The room told is the stream's until it appends: another stream's read cannot take it meanwhile.
  stream_window_.tell(stream.hold_, room);
  // The text grows to a fragment: it is filled in a kept buffer rather than grown a step at a time.
  if (stream.text_.capacity() < stream.text_.size() + room.bytes + kStreamTextSlack) {
    std::string bigger = buffers_->take(kStreamFragmentBytes + kStreamTextSlack + stream.text_.size());
    bigger.append(stream.text_);
    stream.text_.swap(bigger);
    buffers_->give(std::move(bigger));
  }
  return room.bytes;
}

void TunnelConnection::wait_for_stream_room(const std::shared_ptr<Stream>& stream, std::function<void(bool)> ready) {
  stream->ready_ = std::move(ready);
  if (write_closed_ || !ws_.next_layer().lowest().socket().is_open()) return drop_streams();
  const StreamRoom room = stream_room_with_file(*stream);
  if (room.bytes > 0 || room.go_live) stream->wake();
}

// The producer appended what its room allowed. Text read into memory stays there until a
// fragment's worth is in, or the message ends; text read for the file goes to it at once, the
// head with the first body bytes, on a blocking thread: the stream reads on once it is in, and its
// buffer serves the next read.
void TunnelConnection::stream_appended(Stream& stream, bool last) {
  if (stream.over) return;
  stream.appended_ = true;
  stream.last_ = last;
  if (stream.hold_.told_file) {
    const std::size_t told = stream.hold_.told;
    const std::size_t bytes = stream.text_.size();
    stream_window_.appended(stream.hold_, 0, bytes);
    // The head and the message's end come on top of the room told.
    if (bytes > told) {
      take_spill_room_anyway(bytes - told);
      stream.process_spill_ += bytes - told;
    }
    stream.give_process_spill(told - std::min(told, bytes));
    stream.text_counted_ = 0;
    if (bytes == 0) {
      buffers_->give(std::exchange(stream.text_, std::string()));
    } else {
      const auto at = static_cast<std::size_t>(stream.slot_);
      SpillSlot& slot = spill_slots_[at];
      slot.busy = true;
      slot.filled = true;
      stream.file_writing_ = true;
      const std::uint64_t offset = std::exchange(stream.file_written_, stream.file_written_ + bytes);
      spill_step(
          [file = slot.file, offset, text = std::exchange(stream.text_, std::string())]() mutable {
            const int error = file->write(offset, text);
            return std::pair(std::move(text), error);
          },
          [at, weak = std::weak_ptr<Stream>(stream.shared_from_this())](TunnelConnection* self,
                                                                        std::pair<std::string, int> written) {
            if (self) self->spill_file_written(at, weak, std::move(written.first), written.second);
          });
    }
  } else {
    const std::size_t now = stream.text_.size();
    stream_window_.appended(stream.hold_, now - stream.text_counted_, 0);
    stream.text_counted_ = now;
    if (last || now + kStreamLeastRoom > kStreamFragmentBytes) seal_stream_text(stream);
  }
  // Whole: the next answer not yet whole is now the oldest, which a full tunnel's files still take.
  if (last) wake_streams();
  pump_writes();
}

void TunnelConnection::stream_at_hand(Stream& stream) {
  if (stream.over || stream.at_hand_) return;
  stream.at_hand_ = true;
  // Whole in effect: the next answer not yet whole is now the oldest.
  wake_streams();
  pump_writes();
}

void TunnelConnection::seal_stream_text(Stream& stream) {
  if (stream.text_.empty()) return;
  stream.pieces_.push_back({.text = std::exchange(stream.text_, std::string())});
  stream.text_counted_ = 0;
}

// A piece in memory that fills a fragment, or is all there is, goes as it is; otherwise the
// fragment is filled to its bound from the pieces in order, its file's part read back into it:
// what the page cache holds on the worker, the rest on a blocking thread.
TunnelConnection::Composed TunnelConnection::compose_stream_fragment(const std::shared_ptr<Stream>& shared) {
  Stream& stream = *shared;
  auto& pieces = stream.pieces_;
  if (!stream.composing_) {
    const Stream::Piece& front = pieces.front();
    if (front.file_bytes == 0 && front.from == 0 &&
        (front.text.size() + kStreamLeastRoom > kStreamFragmentBytes || pieces.size() == 1)) {
      stream.writing_counted_ = front.text.size();
      stream.writing_ = std::move(pieces.front().text);
      pieces.pop_front();
      return Composed::Ready;
    }
    stream.writing_ = buffers_->take(kStreamFragmentBytes + kStreamTextSlack);
    stream.composing_ = true;
  }
  std::string& fragment = stream.writing_;
  while (!pieces.empty() && fragment.size() < kStreamFragmentBytes) {
    Stream::Piece& piece = pieces.front();
    const std::size_t space = kStreamFragmentBytes - fragment.size();
    if (piece.file_bytes > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(space, piece.file_bytes));
      const std::size_t at = fragment.size();
      // Left unwritten: the read fills it. (libstdc++ 12 passes the capacity as the second argument.)
      fragment.resize_and_overwrite(at + n, [n, at](char*, std::size_t) { return at + n; });
      const auto slot = static_cast<std::size_t>(stream.slot_);
      const ssize_t got = spill_slots_[slot].file->read_cached(stream.file_read_, fragment.data() + at, n);
      if (got < 0) {
        const int error = errno;
        fragment.resize(at);
        log_event(log::Level::Warn, "an answer's spill file could not be read back; failing the tunnel connection",
                  {{"application_id", config_.application_id}, {"error", std::strerror(error)}});
        buffers_->give(std::exchange(stream.writing_, std::string()));
        stream.composing_ = false;
        return Composed::Failed;
      }
      fragment.resize(at + static_cast<std::size_t>(got));
      if (got > 0) {
        stream.read_back(static_cast<std::size_t>(got));
        stream_window_.read_back(stream.hold_, static_cast<std::size_t>(got));
        continue;
      }
      // Not in the page cache: read where it may wait, the fragment going with the read.
      spill_slots_[slot].busy = true;
      spill_step(
          [file = spill_slots_[slot].file, offset = stream.file_read_, n,
           fragment = std::exchange(stream.writing_, std::string())]() mutable {
            const std::size_t from = fragment.size();
            fragment.resize_and_overwrite(from + n, [n, from](char*, std::size_t) { return from + n; });
            const int error = file->read(offset, fragment.data() + from, n);
            if (error != 0) fragment.resize(from);
            return std::pair(std::move(fragment), error);
          },
          [slot, n, weak = std::weak_ptr<Stream>(shared)](TunnelConnection* self, std::pair<std::string, int> read) {
            if (self) self->spill_file_read(slot, weak, std::move(read.first), n, read.second);
          });
      return Composed::Reading;
    }
    const std::size_t n = std::min(space, piece.text.size() - piece.from);
    fragment.append(piece.text, piece.from, n);
    piece.from += n;
    stream_window_.written(stream.hold_, n);
    if (piece.from == piece.text.size()) {
      buffers_->give(std::move(piece.text));
      pieces.pop_front();
    }
  }
  stream.composing_ = false;
  stream.writing_counted_ = 0;
  return Composed::Ready;
}

// The next fragment of the stream on the wire: the first with the text opcode, the others as
// continuations, the last with FIN. A live stream's text not yet a whole fragment goes as it is
// rather than keep the wire waiting.
void TunnelConnection::write_stream_fragment() {
  const auto stream = stream_on_wire_;
  if (stream->pieces_.empty()) seal_stream_text(*stream);
  writing_ = true;
  go_on_with_stream_fragment(stream);
}

void TunnelConnection::go_on_with_stream_fragment(const std::shared_ptr<Stream>& stream) {
  const Composed composed = compose_stream_fragment(stream);
  if (composed != Composed::Reading) send_stream_fragment(stream, composed == Composed::Ready);
}

void TunnelConnection::send_stream_fragment(const std::shared_ptr<Stream>& stream, bool composed) {
  const bool first = !stream->began_;
  const bool last = stream->last_ && stream->pieces_.empty() && stream->text_.empty();
  stream->began_ = true;
  auto done = [self = shared_from_this(), stream, last](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec && !self->write_closed_) {
      self->write_closed_ = true;
      if (ec != asio::error::operation_aborted) self->own_write_failed(ec);
    }
    self->stream_fragment_written(stream, last && !ec);
    self->pump_writes();
  };
  const auto key = mask_keys_.next();
  if (!key || !composed) {
    return asio::post(executor_, [done = std::move(done)]() mutable { done(asio::error::no_recovery, 0); });
  }
  std::string& text = stream->writing_;
  stream->head_ = masked_text_frame_head(text.size(), *key);
  stream->head_.bytes[0] = static_cast<unsigned char>((last ? 0x80 : 0x00) | (first ? 0x01 : 0x00));
  mask_in_place(text.data(), text.size(), *key);
  watch_send();
  ws_.next_layer().write_frame(
      {asio::buffer(stream->head_.bytes.data(), stream->head_.size), asio::buffer(text)}, std::move(done));
}

// The socket took the fragment: its part of the window is free again.
void TunnelConnection::stream_fragment_written(const std::shared_ptr<Stream>& stream, bool last) {
  const std::size_t counted = std::exchange(stream->writing_counted_, 0);
  buffers_->give(std::exchange(stream->writing_, std::string()));
  if (write_closed_) return drop_streams();
  if (stream->over) return;
  stream_window_.written(stream->hold_, counted);
  if (last) end_stream(stream);
  look_at_socket();
  wake_streams();
}

// Its window and its file given back, it leaves the streams; its place in the queue is passed over.
void TunnelConnection::end_stream(const std::shared_ptr<Stream>& stream) {
  stream->over = true;
  stream_window_.release(stream->hold_);
  stream->give_process_spill(stream->process_spill_);
  give_back_spill_file(*stream);
  for (auto& piece : stream->pieces_) buffers_->give(std::move(piece.text));
  stream->pieces_.clear();
  buffers_->give(std::exchange(stream->text_, std::string()));
  if (stream == stream_on_wire_) stream_on_wire_.reset();
  std::erase(streams_, stream);
}

// Every stream that waits and now has room (or must go live) is told so, in the order they were opened.
void TunnelConnection::wake_streams() {
  for (const auto& stream : streams_) {
    if (!stream->ready_) continue;
    const StreamRoom room = stream_room_with_file(*stream);
    if (room.bytes > 0 || room.go_live) stream->wake();
  }
}

// A body cut short before its message began (stalled past the client's own limit, or closed early)
// costs only its own answer: the stream gives up its place, its window and its file, and the answer
// is a whole error. Once a live stream's message began, the broker must never take the part for
// the whole: the connection fails (1011, as an HTTP proxy closes its client's connection when the
// upstream body is cut), and the close goes out next, between fragments.
bool TunnelConnection::stream_cut(const std::shared_ptr<Stream>& stream, const std::string& why) {
  stream->ready_ = nullptr;
  // The worker stopped and its pending reads are destroyed: nothing goes out any more.
  if (context_.stopped()) {
    drop_streams();
    return true;
  }
  if (!stream->began_) {
    end_stream(stream);
    wake_streams();
    pump_writes();
    return false;
  }
  log_event(log::Level::Warn, "local app answer cut short while it streamed; failing the tunnel connection",
            {{"application_id", config_.application_id}, {"error", why}});
  if (!failing_code_) failing_code_ = static_cast<std::uint16_t>(websocket::close_code::internal_error);
  end_reader();
  pump_writes();
  return true;
}

// Their answers are counted among those the close dropped.
void TunnelConnection::drop_streams() {
  stream_on_wire_.reset();
  stream_window_.socket_holds(0);
  for (auto& stream : std::exchange(streams_, {})) {
    if (!stream->over) ++answers_dropped_;
    stream_window_.release(stream->hold_);
    stream->give_process_spill(stream->process_spill_);
    give_back_spill_file(*stream);
    stream->drop();
  }
}

}  // namespace velk::tunnel
