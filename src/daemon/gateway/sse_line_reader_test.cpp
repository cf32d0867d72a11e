#include "daemon/gateway/sse_line_reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::daemon::gateway {
namespace {

// A source that hands out the body in pieces of at most `piece` bytes.
SseByteSource pieces_of(std::string body, std::size_t piece) {
  return [body = std::move(body), piece, at = std::size_t{0}](std::span<char> into) mutable
         -> foundation::HttpResult<std::size_t> {
    const std::size_t n = std::min({piece, into.size(), body.size() - at});
    std::copy_n(body.data() + at, n, into.data());
    at += n;
    return n;
  };
}

// The cap is on one line, however it arrives; lines up to it pass, and a stream of many lines
// far longer than the cap reads to its end.
TEST(SseLineReader, OneLineIsCappedTheStreamIsNot) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> lines;
    std::string error;  // of the read after the lines; empty: the stream ends
  };
  const std::string many = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += ": sixteen bytes\n";
    return text;
  }();
  const std::vector<Case> cases = {
      {.name = "a line of exactly the cap", .body = std::string(15, 'x') + "\n",
       .lines = {std::string(15, 'x') + "\n"}},
      {.name = "one byte over", .body = "ok\n" + std::string(16, 'x') + "\n", .lines = {"ok\n"},
       .error = "event line longer than 16 bytes"},
      {.name = "an unended line over the cap", .body = std::string(40, 'x'),
       .error = "event line longer than 16 bytes"},
      {.name = "an unended last line within it", .body = "data: x", .lines = {"data: x"}},
      {.name = "a thousand lines of the cap", .body = many,
       .lines = std::vector<std::string>(1000, ": sixteen bytes\n")},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, SseLineReader::kBufferBytes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      SseLineReader reader(pieces_of(c.body, piece), 16);
      std::string line;
      for (const auto& expected : c.lines) {
        const SseRead read = reader.read_line(line);
        ASSERT_EQ(read.status, SseRead::Status::Line) << read.error;
        EXPECT_EQ(line, expected);
      }
      const SseRead last = reader.read_line(line);
      EXPECT_EQ(last.status, c.error.empty() ? SseRead::Status::End : SseRead::Status::Failed);
      EXPECT_EQ(last.error, c.error);
      EXPECT_TRUE(line.empty());
    }
  }
}

}  // namespace
}  // namespace velk::daemon::gateway
