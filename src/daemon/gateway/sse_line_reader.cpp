#include "daemon/gateway/sse_line_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

namespace velk::daemon::gateway {

SseRead SseLineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      auto n = source_(std::span<char>(buffer_));
      if (!n) {
        line.clear();
        if (n.error().kind == foundation::HttpError::Kind::Timeout) return {SseRead::Status::TimedOut, {}};
        return {SseRead::Status::Failed, n.error().message};
      }
      begin_ = 0;
      end_ = std::min(*n, buffer_.size());
      if (end_ == 0) break;
    }
    const char* from = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* newline = std::find(from, stop, '\n');
    const bool whole = newline != stop;
    const char* upto = whole ? newline + 1 : stop;
    if (static_cast<std::size_t>(upto - from) > max_line_bytes_ - line.size()) {
      line.clear();
      return {SseRead::Status::Failed, fmt::format("event line longer than {} bytes", max_line_bytes_)};
    }
    line.append(from, upto);
    begin_ += static_cast<std::size_t>(upto - from);
    if (whole) break;
  }
  if (line.empty()) return {SseRead::Status::End, {}};
  if (!common::is_valid_utf8(line)) {
    line.clear();
    return {SseRead::Status::Failed, "stream did not contain valid UTF-8"};
  }
  return {SseRead::Status::Line, {}};
}

SseLineReader sse_line_reader_over(foundation::HttpStream& stream) {
  return SseLineReader([&stream](std::span<char> into) { return stream.read_some(into); });
}

}  // namespace velk::daemon::gateway
