// The answers streamed: each one text message written in fragments as its body comes from the local
// application, so that a tunnel holds of its large answers no more than its window, whatever its
// broker's pace. One streamed message at a time is on the wire (a data frame may not come inside
// another message), and Beast's pongs and close go between its fragments; the streams behind it
// read ahead within the window, so the wire does not wait on a local application while another
// stream's text is ready. The window is given back as the socket takes each fragment's write: a
// broker that stops reading stops the writes, and its tunnel holds its window and no more.
#include "tunnel/tunnel_connection_parts.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

class TunnelConnection::Stream final : public AnswerStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::weak_ptr<TunnelConnection> connection, asio::io_context::executor_type executor)
      : connection_(std::move(connection)), executor_(std::move(executor)) {}

  std::size_t room() override {
    const auto connection = connection_.lock();
    return connection ? connection->stream_room(*this) : 0;
  }
  void wait_for_room(std::function<void(bool open)> ready) override {
    const auto connection = connection_.lock();
    if (!connection || over) return asio::post(executor_, [ready = std::move(ready)] { ready(false); });
    connection->wait_for_stream_room(shared_from_this(), std::move(ready));
  }
  std::string& text() override { return text_; }
  void appended(bool last) override {
    if (const auto connection = connection_.lock()) connection->stream_appended(*this, last);
  }
  bool cut(const std::string& why) override {
    const auto connection = connection_.lock();
    const bool failed = connection && !over && connection->stream_cut(shared_from_this(), why);
    over = true;
    return failed;
  }

  // Told it never will be written: a wait for room ends, and the next one too.
  void drop() {
    over = true;
    if (ready_) asio::post(executor_, [ready = std::exchange(ready_, nullptr)] { ready(false); });
  }
  void wake() { asio::post(executor_, [ready = std::exchange(ready_, nullptr)] { ready(true); }); }
  // Its text may go as a fragment before it is whole unless a read into it is under way.
  bool fragment_ready() const { return !fragments_.empty() || (appended_ && !text_.empty() && promised_ == 0); }

  // Being appended to: the head, then the body's text. The producer's alone from the room it is
  // told of until it appends (it reads into the text's own buffer).
  std::string text_;
  std::deque<std::string> fragments_;  // appended, each to go as one fragment
  std::string writing_;               // the fragment being written, masked in place
  FrameHead head_;
  std::function<void(bool)> ready_;   // the producer waits for room
  // What it holds of the tunnel's window: its text appended and not yet written whole to the
  // socket, and the room it was last told of (its next read) until it appends.
  std::size_t held_ = 0;
  std::size_t promised_ = 0;
  std::size_t text_counted_ = 0;  // of text_, counted in held_
  bool appended_ = false;  // some of the body is in: the message may begin
  bool last_ = false;      // what it holds ends the message
  bool began_ = false;     // a fragment of it went out
  bool over = false;       // written whole, cut or dropped

 private:
  std::weak_ptr<TunnelConnection> connection_;
  asio::io_context::executor_type executor_;
};

// A producer left waiting when the connection goes is not woken: only the worker's end frees it.
TunnelConnection::~TunnelConnection() {
  for (auto& stream : streams_) stream->ready_ = nullptr;
}

// The stream takes its place at the back of the queue: its message begins once the frames queued
// ahead of it are out and some of its text is in (frames behind it that are ready go first
// meanwhile), and from now on it may read as far as the window lets it.
std::shared_ptr<AnswerStream> TunnelConnection::open_stream() {
  if (write_closed_ || close_queued_ || failing_code_ || phase_ == Phase::Finished) return nullptr;
  auto stream = std::make_shared<Stream>(weak_from_this(), executor_);
  streams_.push_back(stream);
  Outgoing begins{};
  begins.stream = stream;
  queue_.push_back(std::move(begins));
  return stream;
}

// The first frame queued that can go now: a stream whose text has not begun to come waits in its
// place while the frames behind it go, and one that ended before its turn leaves the queue.
std::deque<TunnelConnection::Outgoing>::iterator TunnelConnection::next_to_write() {
  auto it = queue_.begin();
  while (it != queue_.end() && it->stream && !write_closed_) {
    if (it->stream->over) {
      it = queue_.erase(it);
    } else if (!it->stream->fragment_ready()) {
      ++it;
    } else {
      break;
    }
  }
  return it;
}

// What it read ahead no longer counts among the streams behind: they may read on.
bool TunnelConnection::take_stream_turn(std::shared_ptr<Stream> stream) {
  if (stream->over) return false;
  stream_on_wire_ = std::move(stream);
  wake_streams();
  return true;
}

bool TunnelConnection::stream_fragment_ready() const { return stream_on_wire_->fragment_ready(); }

// The stream on the wire may always hold two fragments (one written, one filling), so its message
// never waits for the streams behind it; those read ahead only within the rest of the window.
std::size_t TunnelConnection::stream_room_now(const Stream& stream) const {
  if (stream.over || write_closed_ || failing_code_) return 0;
  const std::size_t filling = stream.appended_ ? stream.text_.size() : 0;
  if (filling + kStreamLeastRoom > kStreamFragmentBytes) return 0;
  // What the streams behind the one on the wire hold; of this stream, what it holds besides its next read.
  const std::size_t behind = streams_held_ - (stream_on_wire_ ? stream_on_wire_->held_ : 0);
  const std::size_t own = stream.held_ - stream.promised_;
  constexpr std::size_t kOnWire = 2 * kStreamFragmentBytes;
  constexpr std::size_t kAhead = kStreamWindow - kOnWire;
  static_assert(kAhead >= kStreamLeastRoom, "the streams behind need room to begin");
  std::size_t room = 0;
  if (&stream == stream_on_wire_.get()) {
    const std::size_t most = std::max(kOnWire, kStreamWindow - std::min(behind, kStreamWindow));
    room = own < most ? most - own : 0;
  } else {
    const std::size_t others = behind - stream.promised_;
    room = others < kAhead ? kAhead - others : 0;
  }
  room = std::min(room, kStreamFragmentBytes - filling);
  return room < kStreamLeastRoom ? 0 : room;
}

std::size_t TunnelConnection::stream_room(Stream& stream) {
  const std::size_t room = stream_room_now(stream);
  if (room == 0) return 0;
  // The room told is the stream's until it appends: another stream's read cannot take it meanwhile.
  streams_held_ += room - stream.promised_;
  stream.held_ += room - stream.promised_;
  stream.promised_ = room;
  // The text grows to a fragment: it is filled in a kept buffer rather than grown a step at a time.
  if (stream.text_.capacity() < stream.text_.size() + room + kStreamTextSlack) {
    std::string bigger = buffers_->take(kStreamFragmentBytes + kStreamTextSlack + stream.text_.size());
    bigger.append(stream.text_);
    stream.text_.swap(bigger);
    buffers_->give(std::move(bigger));
  }
  return room;
}

void TunnelConnection::wait_for_stream_room(const std::shared_ptr<Stream>& stream, std::function<void(bool)> ready) {
  stream->ready_ = std::move(ready);
  if (write_closed_ || !ws_.next_layer().lowest().socket().is_open()) return drop_streams();
  if (stream_room_now(*stream) > 0) stream->wake();
}

// The producer appended what its room allowed: what it holds is what its text holds now. A text
// that fills a fragment, or ends the message, goes to its fragments to be written; the next text
// is filled in a kept buffer.
void TunnelConnection::stream_appended(Stream& stream, bool last) {
  if (stream.over) return;
  stream.appended_ = true;
  stream.last_ = last;
  const std::size_t counted = stream.text_counted_ + stream.promised_;
  const std::size_t now = stream.text_.size();
  streams_held_ = streams_held_ - counted + now;
  stream.held_ = stream.held_ - counted + now;
  stream.promised_ = 0;
  stream.text_counted_ = now;
  if (last || now + kStreamLeastRoom > kStreamFragmentBytes) seal_stream_text(stream);
  pump_writes();
}

void TunnelConnection::seal_stream_text(Stream& stream) {
  if (stream.text_.empty()) return;
  stream.fragments_.push_back(std::exchange(stream.text_, std::string()));
  stream.text_counted_ = 0;
}

// The next fragment of the stream on the wire: the first with the text opcode, the others as
// continuations, the last with FIN. Text not yet a whole fragment goes as it is rather than keep
// the wire waiting.
void TunnelConnection::write_stream_fragment() {
  const auto stream = stream_on_wire_;
  if (stream->fragments_.empty()) seal_stream_text(*stream);
  stream->writing_ = std::move(stream->fragments_.front());
  stream->fragments_.pop_front();
  const bool first = !stream->began_;
  const bool last = stream->last_ && stream->fragments_.empty() && stream->text_.empty();
  stream->began_ = true;
  writing_ = true;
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
  if (!key) return asio::post(executor_, [done = std::move(done)]() mutable { done(asio::error::no_recovery, 0); });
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
  const std::size_t written = stream->writing_.size();
  buffers_->give(std::exchange(stream->writing_, std::string()));
  if (write_closed_) return drop_streams();
  if (stream->over) return;
  streams_held_ -= written;
  stream->held_ -= written;
  if (last) end_stream(stream);
  look_at_socket();
  wake_streams();
}

// Its window given back, it leaves the streams; its place in the queue is passed over.
void TunnelConnection::end_stream(const std::shared_ptr<Stream>& stream) {
  stream->over = true;
  streams_held_ -= stream->held_;
  stream->held_ = 0;
  stream->promised_ = 0;
  for (auto& fragment : stream->fragments_) buffers_->give(std::move(fragment));
  stream->fragments_.clear();
  buffers_->give(std::exchange(stream->text_, std::string()));
  if (stream == stream_on_wire_) stream_on_wire_.reset();
  std::erase(streams_, stream);
}

// Every stream that waits and now has room is told so, in the order they were opened.
void TunnelConnection::wake_streams() {
  for (const auto& stream : streams_) {
    if (stream->ready_ && stream_room_now(*stream) > 0) stream->wake();
  }
}

// A body cut short once its message began leaves the broker a part it must never take for the
// whole answer: the connection fails (1011, as an HTTP proxy closes its client's connection when
// the upstream body is cut), and the close goes out next, between fragments. Before it began, the
// stream gives up its place and what it read ahead.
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
  streams_held_ = 0;
  socket_held_ = 0;
  for (auto& stream : std::exchange(streams_, {})) {
    if (!stream->over) ++answers_dropped_;
    stream->held_ = 0;
    stream->promised_ = 0;
    stream->drop();
  }
}

}  // namespace velk::tunnel
