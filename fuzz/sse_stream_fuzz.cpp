// The agent run's event stream: the line reader over a body that arrives in pieces (with a timed
// out read and a broken connection now and then), and the dispatch of each line. No input may
// crash it or keep it reading without end, and only a "data: " line holding a JSON object with
// "event" "message.delta" and a "delta" text that is not empty may yield text to post; that is
// checked against an independent JSON parser.
//
// The reader runs with a line cap of 4096 bytes (the daemon's is 64 MiB), so that long lines
// meet it: no line it yields may be longer, and one that would be fails the read.
//
// Input: byte 0 picks the piece size (bits 0-5, plus 1), whether one read times out after the
// first piece (bit 6) and whether the body ends in a broken connection (bit 7); the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/foundation/http_client.h"
#include "daemon/gateway/ondrel_run_event.h"
#include "daemon/gateway/sse_line_reader.h"

namespace {

namespace foundation = velk::daemon::foundation;
namespace gateway = velk::daemon::gateway;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The delta text a line carries by the stream's rules, read with nlohmann's parser; "" for none.
// Only ASCII blanks are trimmed here, and a payload nlohmann cannot read is not judged (the two
// parsers differ at the edges: nesting depth, numbers out of range).
std::string oracle_delta(std::string_view line, bool& judged) {
  judged = true;
  if (!line.starts_with("data: ")) return "";
  std::string_view payload = line.substr(6);
  while (!payload.empty() && is_blank(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && is_blank(payload.back())) payload.remove_suffix(1);
  if (!payload.empty() && static_cast<unsigned char>(payload.front()) >= 0x80) {
    judged = false;  // perhaps a Unicode space, which the stream's trimming takes off
    return "";
  }
  if (payload.empty() || payload.front() != '{') return "";
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    judged = false;  // the parsers may differ at the edges (nesting depth, say)
    return "";
  }
  if (!value.is_object()) return "";
  const auto event = value.find("event");
  const auto delta = value.find("delta");
  if (event == value.end() || !event->is_string() || *event != "message.delta") return "";
  if (delta == value.end() || !delta->is_string()) return "";
  return delta->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x3F) + 1;
  bool timeout_pending = (data[0] & 0x40) != 0;
  const bool broken = (data[0] & 0x80) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t offset = 0;
  std::size_t pieces = 0;

  constexpr std::size_t kLineCap = 4096;
  gateway::SseLineReader reader([&](std::span<char> into) -> foundation::HttpResult<std::size_t> {
    if (timeout_pending && pieces == 1) {
      timeout_pending = false;
      return std::unexpected(foundation::HttpError{foundation::HttpError::Kind::Timeout, "Timeout was reached"});
    }
    if (offset == body.size()) {
      if (broken) return std::unexpected(foundation::HttpError{foundation::HttpError::Kind::Transport, "broken"});
      return 0;
    }
    const std::size_t n = std::min({piece, into.size(), body.size() - offset});
    std::copy_n(body.data() + offset, n, into.data());
    offset += n;
    ++pieces;
    return n;
  }, kLineCap);

  std::string line;
  // Every read consumes a piece or ends the stream, so the reads are bounded by the body.
  for (std::size_t reads = 0;; ++reads) {
    check(reads <= body.size() + 2);
    const gateway::SseRead read = reader.read_line(line);
    if (read.status == gateway::SseRead::Status::TimedOut) {
      check(line.empty());
      continue;
    }
    if (read.status != gateway::SseRead::Status::Line) {
      check(read.status != gateway::SseRead::Status::Failed || !read.error.empty());
      break;
    }
    check(!line.empty() && line.size() <= kLineCap);
    check(line.find('\n') == std::string::npos || line.find('\n') == line.size() - 1);
    const auto event = gateway::parse_ondrel_run_event(line);
    const auto delta = event ? gateway::ondrel_run_delta(*event) : std::nullopt;
    if (event) {
      (void)event->text("output");
      (void)event->text("error");
      (void)event->texts("choices");
    }
    bool judged = false;
    const std::string expected = oracle_delta(line, judged);
    if (delta) {
      check(!delta->empty());
      check(line.starts_with("data: "));
      const auto first = line.find_first_not_of(" \t\r\n\f\v", 6);
      check(first != std::string::npos && (line[first] == '{' || static_cast<unsigned char>(line[first]) >= 0x80));
      if (judged) check(*delta == expected);
    }
  }
  return 0;
}
