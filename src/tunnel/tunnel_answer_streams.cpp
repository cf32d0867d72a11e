// The answers streamed: each one text message written in fragments as its body comes from the local
// application, so that a tunnel holds of its large answers no more than its window, whatever its
// broker's pace. One streamed message at a time is on the wire (a data frame may not come inside
// another message); the others wait their turn with their bodies unread, and Beast's pongs and
// close go between the fragments.
#include "tunnel/tunnel_connection_parts.h"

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
    appended_ = true;
    last_ = last;
    if (const auto connection = connection_.lock()) connection->pump_writes();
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

  std::string text_;     // appended, not yet written
  std::string writing_;  // the fragment being written, masked in place; between writes, a spare
  FrameHead head_;
  std::function<void(bool)> ready_;  // the producer waits for room
  bool appended_ = false;  // some of the body is in: the message may begin
  bool last_ = false;      // text_ ends the message
  bool began_ = false;     // a fragment of it went out
  bool over = false;       // written whole, cut or dropped

 private:
  std::weak_ptr<TunnelConnection> connection_;
  asio::io_context::executor_type executor_;
};

// A producer left waiting when the connection goes is not woken: only the worker's end frees it.
TunnelConnection::~TunnelConnection() {
  for (auto& stream : streams_waiting_) stream->ready_ = nullptr;
  if (stream_) stream_->ready_ = nullptr;
}

std::shared_ptr<AnswerStream> TunnelConnection::open_stream() {
  if (write_closed_ || close_queued_ || failing_code_ || phase_ == Phase::Finished) return nullptr;
  auto stream = std::make_shared<Stream>(weak_from_this(), executor_);
  streams_waiting_.push_back(stream);
  give_stream_turn();
  return stream;
}

// The next stream takes its place at the back of the queue: its message begins once the frames
// queued ahead of it are out, and meanwhile it may read as far as the window lets it.
void TunnelConnection::give_stream_turn() {
  if (stream_ || streams_waiting_.empty()) return;
  // Nothing after the close goes out.
  if (close_queued_ || failing_code_) return drop_streams();
  stream_ = std::move(streams_waiting_.front());
  streams_waiting_.pop_front();
  stream_look_every_ = kStreamLookFirst;
  Outgoing begins{};
  begins.stream = stream_;
  queue_.push_back(std::move(begins));
  wake_stream();
}

std::size_t TunnelConnection::stream_room(const Stream& stream) {
  if (stream.over || &stream != stream_.get() || write_closed_ || failing_code_) return 0;
  // Before the body's first bytes only the head is held, of whatever length its request id gives it.
  const std::size_t text = stream.appended_ ? stream.text_.size() : 0;
  const std::size_t held = text + stream.writing_.size() + unsent_socket_bytes().value_or(0);
  if (held + kStreamLeastRoom > kStreamWindow || text + kStreamLeastRoom > kStreamFragmentBytes) return 0;
  return std::min(kStreamWindow - held, kStreamFragmentBytes - text);
}

void TunnelConnection::wait_for_stream_room(const std::shared_ptr<Stream>& stream, std::function<void(bool)> ready) {
  stream->ready_ = std::move(ready);
  if (stream == stream_) wake_stream();
}

void TunnelConnection::wake_stream() {
  if (!stream_ || !stream_->ready_) return;
  if (write_closed_ || !ws_.next_layer().lowest().socket().is_open()) return drop_streams();
  if (stream_room(*stream_) > 0) {
    stream_look_every_ = kStreamLookFirst;
    return stream_->wake();
  }
  look_at_stream_later();
}

// What the broker has not taken fills the window, or the text waits for the frames ahead of it: the
// socket is looked at again, and meanwhile the send watch looks at what the broker takes, as for a
// write under way.
void TunnelConnection::look_at_stream_later() {
  if (stream_on_wire_ && !writing_ && !send_watched_) {
    send_watched_ = true;
    arm_send_watch(peer_progress() + config_.timings.idle_limit);
  }
  if (stream_look_armed_) return;
  stream_look_armed_ = true;
  stream_timer_.expires_after(stream_look_every_);
  stream_look_every_ = std::min(2 * stream_look_every_, std::chrono::milliseconds(kStreamLookSlowest));
  stream_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->stream_look_armed_ = false;
    if (!ec) self->wake_stream();
  });
}

bool TunnelConnection::stream_fragment_ready() const {
  return stream_ && stream_->appended_ && !stream_->text_.empty();
}

// The text appended so far goes as the next fragment: the first with the text opcode, the others
// as continuations, the last with FIN.
void TunnelConnection::write_stream_fragment() {
  const auto stream = stream_;
  std::swap(stream->writing_, stream->text_);
  stream->text_.clear();
  const bool first = !stream->began_;
  const bool last = stream->last_;
  stream->began_ = true;
  writing_ = true;
  auto done = [self = shared_from_this(), stream, last](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec && !self->write_closed_) {
      self->write_closed_ = true;
      if (ec != asio::error::operation_aborted) self->own_write_failed(ec);
    }
    stream->writing_.clear();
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
  // Its text moved to the write: the producer may read on while it goes.
  wake_stream();
}

void TunnelConnection::stream_fragment_written(const std::shared_ptr<Stream>& stream, bool last) {
  if (write_closed_) return drop_streams();
  if (stream != stream_) return;
  if (!last) return wake_stream();
  stream->over = true;
  stream_on_wire_ = false;
  stream_.reset();
  give_stream_turn();
}

// A body cut short once its message began leaves the broker a part it must never take for the
// whole answer: the connection fails (1011, as an HTTP proxy closes its client's connection when
// the upstream body is cut), and the close goes out next, between fragments. Before it began, the
// stream only gives up its turn.
bool TunnelConnection::stream_cut(const std::shared_ptr<Stream>& stream, const std::string& why) {
  stream->ready_ = nullptr;
  // The worker stopped and its pending reads are destroyed: nothing goes out any more.
  if (context_.stopped()) {
    drop_streams();
    return true;
  }
  if (stream != stream_) {
    std::erase(streams_waiting_, stream);
    return false;
  }
  if (!stream->began_) {
    stream_.reset();
    stream_on_wire_ = false;
    give_stream_turn();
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

void TunnelConnection::drop_streams() {
  stream_on_wire_ = false;
  if (stream_) std::exchange(stream_, nullptr)->drop();
  for (auto& stream : streams_waiting_) stream->drop();
  streams_waiting_.clear();
}

bool TunnelConnection::sending() const {
  return writing_ || (stream_on_wire_ && stream_ && stream_->ready_ != nullptr);
}

}  // namespace velk::tunnel
