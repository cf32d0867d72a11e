#pragma once
// The write half of a tunnel as its users see it: one FIFO queue of text messages, shared by the
// reader, the heartbeat and every pong and request task of the connection.

#include <functional>
#include <optional>
#include <string>

namespace velk::tunnel {

class FrameWriter {
 public:
  using SendDone = std::function<void(std::optional<std::string> error)>;

  virtual ~FrameWriter() = default;
  // Queues one text message behind those already queued; `done` (may be empty) gets the send
  // error's text, or none once the message is written. Never blocks.
  virtual void send_text(std::string text, SendDone done) = 0;
};

}  // namespace velk::tunnel
