// The tunnel's reader: each inbound text frame to handle_text_frame, the idle limit, the heartbeat
// it runs, and the end: the heartbeat stopped and waited for, then the close frame queued last.
#include "tunnel/connection/connection_parts.h"

#include <algorithm>
#include <utility>

#include "daemon/foundation/text.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/wire/debug_text.h"

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

// --- Reading: one read in flight at a time, for the ack wait and then the reader. ---
void TunnelConnection::read_next() {
  read_buffer_.emplace(read_text_);
  ws_.async_read(*read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_read(ec);
  });
}

void TunnelConnection::on_read(beast::error_code ec) {
  if (!ec) ++frames_taken_;
  if (phase_ == Phase::AckWait) {
    if (ec) {
      pending_end_ = ec;
    } else {
      if (ws_.got_text()) {
        if (auto ack = read_handshake_ack(read_text_)) {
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
    std::string text = std::exchange(read_text_, std::string());
    consume_read_buffer();
    handle_text_frame(std::move(text), std::shared_ptr<FrameWriter>(shared_from_this()), client_, config_.local_port,
                      buffers_);
  } else {
    log_event(log::Level::Debug, "ignoring unexpected binary tunnel frame");
    consume_read_buffer();
  }
  last_inbound_ = WaitClock::now();
  read_next_within_bound();
}

// Past its bound the tunnel answers each new request at once with a refusal, so it reads on while
// its answers cannot go: a broker that sends while it reads nothing, and blocks in its writes, gets
// back to reading them. Only once the refusals it owes pass the bound again by as much (a broker
// that sent thousands of requests reading none of their answers) is no further frame read, until
// what it holds and owes is within the bound; and once the error answers it owes pass its floor
// while all tunnels together owe more than they may (kOwedAnswersBytes), until either is within.
// The idle limit does not run meanwhile: the send watch ends a tunnel whose writes do not move.
void TunnelConnection::read_next_within_bound() {
  const bool bound = client_->request_bound_held() <= kReadingHeldPastBound * client_->limits().request_bytes;
  if (bound && owes_within()) {
    read_next();
    return answers_after_reader();
  }
  auto resume = [weak = weak_from_this(), executor = executor_, owed = bound] {
    asio::post(executor, [weak, owed] {
      auto self = weak.lock();
      if (!self) return;
      if (owed) self->owed_wait_pending_ = false;
      self->resume_reading();
    });
  };
  bool within = false;
  if (!bound) {
    within = client_->within_request_bound(std::move(resume));
  } else if (owed_wait_pending_) {
    within = false;
  } else {
    within = client_->owed_answers_within(std::move(resume));
    owed_wait_pending_ = !within;
  }
  if (within) {
    read_next();
  } else {
    reading_held_ = true;
    reading_held_for_owed_ = bound;
    log_event(log::Level::Debug,
              bound ? "tunnel reading held while the tunnels owe their brokers more than they may"
                    : "tunnel reading held until its broker takes what it is owed",
              {{"application_id", config_.application_id},
               {"held", std::to_string(client_->request_bound_held())},
               {"owed", std::to_string(owed_answers_.owed())}});
  }
  answers_after_reader();
}

void TunnelConnection::resume_reading() {
  if (!reading_held_ || phase_ != Phase::Running) return;
  reading_held_ = false;
  reading_held_for_owed_ = false;
  last_inbound_ = WaitClock::now();
  read_next_within_bound();
}

bool TunnelConnection::owes_within() {
  return owed_answers_.owed() <= kOwedAnswersFloor || client_->owed_answers_within();
}

void TunnelConnection::consume_read_buffer() {
  read_buffer_.reset();
  read_text_.clear();
  if (read_text_.capacity() > 1024 * 1024) read_text_ = std::string();
}

void TunnelConnection::on_read_end(beast::error_code ec) {
  if (const auto& fault = ws_.next_layer().inbound_fault()) {
    log_event(log::Level::Warn, "tunnel peer broke the WebSocket protocol; closing",
              {{"application_id", config_.application_id},
               {"fault", std::string(fault->what)},
               {"close_code", std::to_string(fault->close_code)}});
  } else if (ec == websocket::condition::protocol_violation || ec == websocket::error::message_too_big) {
    // Beast failed the connection: it sent its close frame with the code for the fault.
    const std::uint16_t code = ec == websocket::error::bad_frame_payload ? 1007
                               : ec == websocket::error::message_too_big ? 1009
                                                                          : 1002;
    log_event(log::Level::Warn, "tunnel peer broke the WebSocket protocol; closing",
              {{"application_id", config_.application_id},
               {"fault", ec.message()},
               {"close_code", std::to_string(code)}});
  } else if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream) {
    log_event(log::Level::Info, "tunnel WebSocket closed by peer", {{"application_id", config_.application_id}});
  } else {
    log_event(log::Level::Warn, "tunnel read error",
              {{"application_id", config_.application_id}, {"error", ec.message()}});
  }
  end_reader();
}

// The idle limit runs from the last inbound message or bytes of one (a request of megabytes takes
// a while to come in whole), or from the last the peer took of a send under way: a broker still
// reading answers queued ahead of the heartbeat's ping cannot answer it yet. Rather than restarting
// a timer on every message, the timer looks at when that was each time it fires.
void TunnelConnection::watch_idle(WaitClock::time_point at) {
  idle_timer_.expires_at(at);
  idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Running) return;
    if (self->sending()) self->peer_progress();
    const auto quiet_since = std::max(
        {self->last_inbound_, self->sending_progress_, self->ws_.next_layer().last_read_progress()});
    const auto due = (self->reading_held_ ? WaitClock::now() : quiet_since) + self->config_.timings.idle_limit;
    if (WaitClock::now() < due) return self->watch_idle(due);
    log_event(log::Level::Warn,
              "tunnel WebSocket idle for " +
                  daemon::foundation::duration_debug_text(self->config_.timings.idle_limit) + "; forcing reconnect",
              {{"application_id", self->config_.application_id}});
    self->end_reader();
  });
}

// --- The heartbeat: a ping at once, then one per interval, until stopped or a send fails. ---
void TunnelConnection::start_heartbeat() {
  heartbeat_ = Heartbeat::Waiting;
  next_ping_ = WaitClock::now();
  wait_for_tick();
}

void TunnelConnection::wait_for_tick() {
  heartbeat_timer_.expires_at(next_ping_);
  heartbeat_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->heartbeat_ != Heartbeat::Waiting) return;
    self->tick();
  });
}

void TunnelConnection::tick() {
  // A late tick moves the schedule: missed ticks are not caught up in a burst.
  const auto now = WaitClock::now();
  next_ping_ = now > next_ping_ + std::chrono::milliseconds(5) ? now + config_.timings.ping_interval
                                                               : next_ping_ + config_.timings.ping_interval;
  log_event(log::Level::Debug, "sending tunnel ping", {{"application_id", config_.application_id}});
  heartbeat_ = Heartbeat::Sending;
  // The ping waits in the connection's own queue: holding the connection there would keep it, and
  // all it holds, for ever once its worker stops with the ping unsent.
  Outgoing ping{};
  ping.frame.text = ping_frame_text();
  ping.done = [weak = weak_from_this()](std::optional<std::string> error) {
    const auto self = weak.lock();
    if (!self) return;
    if (error) {
      log_event(log::Level::Warn, "failed to send tunnel ping; connection likely dead",
                {{"application_id", self->config_.application_id}, {"error", *error}});
      return self->heartbeat_ended();
    }
    if (self->stop_heartbeat_) return self->heartbeat_ended(true);
    self->heartbeat_ = Heartbeat::Waiting;
    self->wait_for_tick();
  };
  queue_ahead(std::move(ping));
}

void TunnelConnection::stop_heartbeat() {
  stop_heartbeat_ = true;
  if (heartbeat_ == Heartbeat::Waiting) {
    heartbeat_timer_.cancel();
    heartbeat_ended(true);
  } else if (heartbeat_ != Heartbeat::Sending) {
    heartbeat_ = Heartbeat::Ended;
    continue_ending();
  }
}

void TunnelConnection::heartbeat_ended(bool stopped) {
  if (stopped) log_event(log::Level::Debug, "stopping tunnel heartbeat", {{"application_id", config_.application_id}});
  heartbeat_ = Heartbeat::Ended;
  continue_ending();
}

// --- Ending: the reader ends at once; the heartbeat is stopped and waited for, then the write
// half closed, in the background. ---
void TunnelConnection::end_reader() {
  if (phase_ != Phase::Running) return;
  phase_ = Phase::Ending;
  ending_began_ = WaitClock::now();
  idle_timer_.cancel();
  // A send that the peer holds up would keep the heartbeat, and with it the close, waiting; one
  // that moves is let go on, in the background, up to the end's limit.
  watch_ending();
  stop_heartbeat();
  // No frame is handled from here on, so nobody waits for the sends to the peer: what is queued
  // and the close go on in the background under the ending watch.
  mark_finished();
}

void TunnelConnection::continue_ending() {
  if (phase_ != Phase::Ending || heartbeat_ != Heartbeat::Ended || close_queued_) return;
  close_queued_ = true;
  queue_.push_back(Outgoing{{}, {}, true});
  pump_writes();
}

}  // namespace velk::tunnel
