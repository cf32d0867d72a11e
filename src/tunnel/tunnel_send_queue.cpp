// The tunnel's send queue: one FIFO of text messages, shared by the reader, the heartbeat and every
// pong and request of the connection, written one at a time; the close frame ends it.
#include "tunnel/tunnel_connection_parts.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

// On the connection's own thread (a request's answer, the heartbeat) the message is queued at once.
void TunnelConnection::send_frame(OutgoingFrame frame, SendDone done) {
  asio::dispatch(executor_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
    self->queue_.push_back(Outgoing{std::move(frame), std::move(done), false});
    self->pump_writes();
  });
}

void TunnelConnection::pump_writes() {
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
      // The peer's answer to the close frame is waited for under the ending watch.
      ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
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

void TunnelConnection::on_closed() {
  shut_socket();
  if (phase_ != Phase::Ending) return;
  phase_ = Phase::Finished;
  ending_timer_.cancel();
  send_watch_timer_.cancel();
  mark_finished();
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
