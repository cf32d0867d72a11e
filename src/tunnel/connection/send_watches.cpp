// The send queue's watches: a peer that stops reading ends the tunnel, and an ending tunnel whose
// sends make no progress is reset rather than left waiting on its peer. And what the queue drops
// once the connection closed, counted and said once.
#include "tunnel/connection/connection_parts.h"

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <utility>

#include "daemon/foundation/text.h"

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

// When the peer last took what the tunnel sends: a write that moved bytes, or a drop in the bytes
// the socket holds unacknowledged since the last look (writes only add to them). A peer that reads
// slowly drains the socket in steps, as its kernel opens its window again (a few seconds apart at
// 64 KiB/s), while the kernel wakes the writer only once a good part of a send buffer grown to
// megabytes is free: tens of seconds apart. Looked at by each watch when it fires, and each second
// while a send is under way.
WaitClock::time_point TunnelConnection::peer_progress() {
  const auto unsent = unsent_socket_bytes();
  if (unsent && seen_unsent_ && *unsent < *seen_unsent_) peer_took_ = WaitClock::now();
  seen_unsent_ = unsent;
  const auto progress = std::max(ws_.next_layer().last_write_progress(), peer_took_);
  if (sending() && !write_closed_) sending_progress_ = progress;
  return progress;
}

// Bytes the socket holds unsent are a send under way though no write is: a peer that stops reading
// holds them there.
bool TunnelConnection::sending() {
  if (writing_) return true;
  const auto unsent = ws_.next_layer().unsent();
  return unsent && *unsent > 0;
}

// The streams' window counts what the socket holds unsent: looked at as each write of the
// connection's completes while a stream is open, and at each look of the pool watch.
void TunnelConnection::look_at_socket() {
  const std::size_t before = stream_window_.socket();
  if (write_closed_ || (streams_.empty() && before == 0)) return;
  stream_window_.socket_holds(ws_.next_layer().unsent().value_or(0));
  if (stream_window_.socket() < before) wake_streams();
}

// A write whose peer takes no byte for the idle limit means a peer that has stopped reading: the
// connection is ended as for a dead peer, and the socket shut under the write.
void TunnelConnection::watch_send() {
  // Each write counts from its own start.
  ws_.next_layer().note_write_progress();
  write_began_ = WaitClock::now();
  watch_pool_hold();
  if (send_watched_) return;
  send_watched_ = true;
  arm_send_watch(peer_progress() + config_.timings.idle_limit);
}

void TunnelConnection::arm_send_watch(WaitClock::time_point at) {
  send_watch_timer_.expires_at(at);
  send_watch_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    if (!self->sending() || self->write_closed_) {
      self->send_watched_ = false;
      return;
    }
    const auto due = self->peer_progress() + self->config_.timings.idle_limit;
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

// A tunnel whose broker takes nothing draws no more on the shared pool: tunnels whose brokers take
// what they are sent get it. What it drew before it stalled it holds for as long as its broker
// reads nothing, while those tunnels may wait for that room: once its broker has taken nothing for
// the pool's limit and another tunnel waits for the pool, it ends (and gives its room back) as for
// a peer that stopped reading, without waiting the idle limit. The watch looks each second while a
// send is under way.
void TunnelConnection::watch_pool_hold() {
  if (pool_watched_) return;
  pool_watched_ = true;
  arm_pool_watch(ws_.next_layer().last_write_progress() + kSendsStalledAfter);
}

void TunnelConnection::arm_pool_watch(WaitClock::time_point at) {
  pool_watch_timer_.expires_at(at);
  pool_watch_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->check_pool_hold();
  });
}

void TunnelConnection::check_pool_hold() {
  // Looked at after the socket was found sending or not: with no write under way its unsent bytes
  // only fall, so a watch that stops here leaves the window counting none.
  const bool sends = sending();
  look_at_socket();
  if (!sends || write_closed_ || phase_ != Phase::Running) {
    pool_watched_ = false;
    mark_sends_stalled(false);
    note_broker_pace(false);
    return;
  }
  const auto now = WaitClock::now();
  const auto last = peer_progress();
  note_broker_pace(now - write_began_ >= kSendsStalledAfter || seen_unsent_.value_or(0) >= kBehindUnsent);
  if (now < last + kSendsStalledAfter) {
    mark_sends_stalled(false);
    return arm_pool_watch(last + kSendsStalledAfter);
  }
  mark_sends_stalled(true);
  // Looked at each second while stalled, so sends that move again draw again.
  const auto next = now + kSendsStalledAfter;
  const auto due = last + config_.timings.pool_hold_limit;
  if (now < due) return arm_pool_watch(std::min(due, next));
  // Looked at again, too, once another tunnel comes to wait for the pool.
  const bool wanted = client_->pool_room_wanted([weak = weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->check_pool_hold();
    });
  });
  if (!wanted) return arm_pool_watch(next);
  pool_watched_ = false;
  log_event(log::Level::Warn,
            "tunnel WebSocket send stalled for " +
                daemon::foundation::duration_debug_text(config_.timings.pool_hold_limit) +
                " while other tunnels wait for the room it holds; forcing reconnect",
            {{"application_id", config_.application_id}});
  end_reader();
  abort_socket();
}

// A frame's write under way a second after it began, or a socket holding a good part of a send
// buffer unacknowledged, at each look while a send is under way: the broker is behind, and once it
// has been for the whole window the tunnel holds on the pool twice what the broker took over it (a
// broker that takes megabytes a second but pauses now and then, as on a busy host, is not held
// back). Frames written one after another as fast as they come are not behind.
void TunnelConnection::note_broker_pace(bool behind) {
  if (!behind) {
    if (taken_seen_.empty()) return;
    taken_seen_.clear();
    if (!broker_paced_) return;
    broker_paced_ = false;
    return client_->set_broker_pace(std::nullopt);
  }
  const auto now = WaitClock::now();
  const std::uint64_t written = ws_.next_layer().bytes_written();
  const std::uint64_t unsent = seen_unsent_.value_or(0);
  const std::uint64_t taken = written > unsent ? written - unsent : 0;
  taken_seen_.emplace_back(now, taken);
  while (taken_seen_.size() > 2 && taken_seen_[1].first <= now - kPaceWindow) taken_seen_.pop_front();
  if (now - taken_seen_.front().first < kPaceWindow) return;
  if (!broker_paced_) {
    broker_paced_ = true;
    log_event(log::Level::Debug, "tunnel broker behind; its answers draw on the shared room as far as it takes",
              {{"application_id", config_.application_id}});
  }
  client_->set_broker_pace(2 * static_cast<std::size_t>(taken - std::min(taken, taken_seen_.front().second)));
}

void TunnelConnection::mark_sends_stalled(bool stalled) {
  if (sends_stalled_ == stalled) return;
  sends_stalled_ = stalled;
  log_event(log::Level::Debug,
            stalled ? "tunnel sends stalled; drawing no more on the shared room" : "tunnel sends move again",
            {{"application_id", config_.application_id}});
  client_->set_sends_stalled(stalled);
  // Answers waiting to go on in their files go on once the broker takes again.
  if (!stalled) wake_streams();
}

// Closes with a reset: what a peer that stopped reading still holds back is dropped at once,
// rather than the kernel keeping it (and the connection) for minutes of zero-window probes.
void TunnelConnection::abort_socket() {
  beast::error_code ignored;
  ws_.next_layer().lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
  shut_socket();
}

// Every grace period of the end, the sends are looked at: what the peer took meanwhile is progress,
// and the end goes on. Nothing taken (a peer that reads nothing, or that never answers the close
// frame), or the end's limit reached, resets the socket, which fails what still waits and lets the
// end finish.
void TunnelConnection::watch_ending() {
  ending_seen_progress_ = peer_progress();
  ending_timer_.expires_at(std::min(WaitClock::now() + kEndingGrace, ending_began_ + kEndingLimit));
  ending_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ == Phase::Finished) return;
    if (WaitClock::now() >= self->ending_began_ + kEndingLimit) {
      log_event(log::Level::Warn,
                "tunnel end still sending after " + daemon::foundation::duration_debug_text(kEndingLimit) +
                    "; resetting the connection",
                {{"application_id", self->config_.application_id}});
      return self->abort_socket();
    }
    if (self->peer_progress() > self->ending_seen_progress_) return self->watch_ending();
    self->abort_socket();
  });
}

void TunnelConnection::drop_unsent(Outgoing item) {
  if (item.errors > 0) {
    answers_dropped_ += item.errors;
    return owed_answers_.settle(item.errors);
  }
  if (!item.control && !item.close) ++answers_dropped_;
  if (item.done) asio::post(executor_, [done = std::move(item.done)] { done(std::string(kClosedText)); });
}

// A broker that closes with hundreds of answers queued gets one line for them, not one each; the
// answers of requests still forwarded then, dropped as they come, are said only in the debug log.
void TunnelConnection::report_dropped_answers() {
  if (answers_dropped_ == 0) return;
  const std::string count = std::to_string(std::exchange(answers_dropped_, 0));
  if (drops_reported_) {
    log_event(log::Level::Debug, "tunnel answers dropped after its connection closed",
              {{"application_id", config_.application_id}, {"dropped", count}});
    return;
  }
  drops_reported_ = true;
  log_event(log::Level::Warn, "tunnel connection closed with answers still queued; dropped them",
            {{"application_id", config_.application_id}, {"dropped", count}});
}

// The bytes in the socket's send queue that the peer has not acknowledged; none when unknown.
std::optional<std::size_t> TunnelConnection::unsent_socket_bytes() {
  int unsent = 0;
  if (::ioctl(ws_.next_layer().lowest().socket().native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(unsent);
}

}  // namespace velk::tunnel
