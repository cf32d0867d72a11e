#pragma once
// The write half of a tunnel as its users see it: one queue of text messages, shared by the
// reader, the heartbeat and every pong and request task of the connection; answers in order, pings
// and pongs ahead of them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/budget.h"

namespace velk::tunnel {

// One text message for the queue. A relayed answer waits with its raw body inside its text and
// is finished (its body Base64-encoded in place) only when its turn to be written comes.
struct OutgoingFrame {
  std::string text;
  std::function<void(std::string& text)> finish;  // may be empty: the text is complete
  BudgetLease room;  // the answer's bytes, given back once the frame is written or dropped
  BudgetLease owed;  // the frame's cost in the tunnel's request bound, given back likewise
};

// The send error of a frame dropped unsent because the connection closed before its turn: the
// writer says once how many answers it dropped so, rather than each sender for its own.
inline constexpr std::string_view kDroppedAtCloseText = "Trying to work with closed connection";

class FrameWriter {
 public:
  using SendDone = std::function<void(std::optional<std::string> error)>;

  virtual ~FrameWriter() = default;
  // Queues one text message behind those already queued; `done` (may be empty) gets the send
  // error's text, or none once the message is written. Never blocks.
  virtual void send_frame(OutgoingFrame frame, SendDone done) = 0;
  void send_text(std::string text, SendDone done) { send_frame({std::move(text), {}}, std::move(done)); }
  // Queues a "pong" ahead of the answers queued, unless one is queued and not yet being written:
  // that one answers this ping too, so a peer that pings without reading is owed one pong at most.
  virtual void send_pong() = 0;
};

}  // namespace velk::tunnel
