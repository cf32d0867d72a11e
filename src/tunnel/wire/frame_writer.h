#pragma once
// The write half of a tunnel as its users see it: one queue of text messages, shared by the
// reader, the heartbeat and every pong and request task of the connection; answers in order, pings
// and pongs ahead of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/room/budget.h"

namespace velk::tunnel {

// An answer the tunnel makes itself (a refusal, a timeout, a failure): its status, and its
// text/plain body, a text of the program's own that outlives every frame.
struct ErrorAnswer {
  std::int32_t status;
  std::string_view message;
};

// One text message for the queue. A relayed answer waits with its raw body inside its text and
// is finished (its body Base64-encoded in place) only when its turn to be written comes. An error
// answer is its request id and which answer it is until then: a writer that queues many keeps a
// record of a few bytes each, not the frame (error_answer_text gives it).
struct OutgoingFrame {
  std::string text;  // of an error answer, its request id
  std::function<void(std::string& text)> finish;  // may be empty: the text is complete
  BudgetLease room;  // the answer's bytes, given back once the frame is written or dropped; of an
                     // error answer, its part of what the tunnels owe together (process_room.h)
  BudgetLease owed;  // the frame's cost in the tunnel's request bound, given back likewise
  const ErrorAnswer* error = nullptr;
};

// The text of an error answer's frame.
std::string error_answer_text(std::string_view request_id, const ErrorAnswer& answer);

// The send error of a frame dropped unsent because the connection closed before its turn: the
// writer says once how many answers it dropped so, rather than each sender for its own.
inline constexpr std::string_view kDroppedAtCloseText = "Trying to work with closed connection";
// An answer written as one text message in fragments while its body is read from the local
// application, within the tunnel's window. One stream's message at a time is on the wire; the
// others read ahead meanwhile, and their text waits for their turn. Used on the connection's thread.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The text the stream may take now: none while the tunnel's window is full (the streams' text
  // appended and not yet written whole to the socket). What it returns is the stream's until it
  // appends: text() is the producer's alone meanwhile.
  virtual std::size_t room() = 0;
  // `ready` runs with true once room() is more than none, or with false once the stream will
  // never be written (the tunnel ended); never from within the call.
  virtual void wait_for_room(std::function<void(bool open)> ready) = 0;
  // The text not yet handed to the writer: the producer appends to it, then calls appended().
  virtual std::string& text() = 0;
  // `last`: the message is complete with what text() holds.
  virtual void appended(bool last) = 0;
  // The body cannot be completed (cut short or stalled). True when the message had begun on the
  // wire: the tunnel's connection then fails, since the broker must never take the part for the
  // whole. False when nothing of it went out: the stream is withdrawn and another answer may stand
  // in for it.
  virtual bool cut(const std::string& why) = 0;
  // The rest of the body lies where a read takes it without waiting (the local connection's socket
  // holds it, and what the socket holds is never taken back): the message may begin with what the
  // stream has, and the rest is read as it is written. Until its turn the stream reads no more.
  virtual void rest_at_hand() {}
};

class FrameWriter {
 public:
  using SendDone = std::function<void(std::optional<std::string> error)>;

  virtual ~FrameWriter() = default;
  // Queues one text message behind those already queued; `done` (may be empty) gets the send
  // error's text, or none once the message is written. Never blocks. An error answer's `done` may
  // be dropped unrun (its record keeps none): a failed write ends the connection, which says so.
  virtual void send_frame(OutgoingFrame frame, SendDone done) = 0;
  void send_text(std::string text, SendDone done) { send_frame({std::move(text), {}}, std::move(done)); }
  // Queues a "pong" ahead of the answers queued, unless one is queued and not yet being written:
  // that one answers this ping too, so a peer that pings without reading is owed one pong at most.
  virtual void send_pong() = 0;
  // A stream for one answer, queued for its turn behind those opened before; none where the writer
  // writes whole messages only (the answer is then held whole and queued with send_frame).
  virtual std::shared_ptr<AnswerStream> open_stream() { return nullptr; }
};

}  // namespace velk::tunnel
