#pragma once
// Reads an event stream line by line through an 8192-byte buffer. A read blocks until it has a
// whole line, the end of the stream, an error, or the stream's own deadline; there is no shorter
// time-out, so a timed-out read (whose partial line is dropped) happens only once the stream is
// past its deadline and nothing more can arrive.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "daemon/foundation/http_client.h"

namespace velk::daemon::gateway {

// Where the bytes come from: at most into.size() of them per call; 0 at the end of the stream.
using SseByteSource = std::function<foundation::HttpResult<std::size_t>(std::span<char> into)>;

struct SseRead {
  enum class Status {
    Line,      // the line, up to and including "\n" (a last line may lack it)
    End,       // the stream ended; nothing was read
    TimedOut,  // the deadline ran out; a partial line was dropped
    Failed,    // a read error, or a line that is not UTF-8; `error` says which
  };
  Status status;
  std::string error;
};

class SseLineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  // The most one line may hold, its "\n" included; the stream as a whole has no cap.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  explicit SseLineReader(SseByteSource source, std::size_t max_line_bytes = kMaxLineBytes)
      : source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

  // Empties `line`, then reads the next one into it. A line longer than the cap fails the read.
  SseRead read_line(std::string& line);

 private:
  SseByteSource source_;
  std::size_t max_line_bytes_;
  std::array<char, kBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A reader over an open HTTP answer's body.
SseLineReader sse_line_reader_over(foundation::HttpStream& stream);

}  // namespace velk::daemon::gateway
