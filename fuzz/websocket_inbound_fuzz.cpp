// A broker's WebSocket bytes through the tunnel's frame check: whatever they hold, the check finds
// the same fault (or none) whether they come whole, a byte at a time or cut where the input's
// first byte says, and never counts more bytes clean than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tunnel/wire/websocket_frame.h"

namespace tunnel = velk::tunnel;

namespace {

struct Seen {
  std::optional<tunnel::FrameFault> fault;
  std::size_t clean = 0;
};

Seen look_in_pieces(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  tunnel::InboundFrameCheck check;
  Seen seen;
  for (std::size_t at = 0; at < size && !seen.fault; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    const auto verdict = check.look(data + at, n);
    if (verdict.clean > n) std::abort();
    seen.clean += verdict.clean;
    seen.fault = verdict.fault;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 16;
  ++data;
  --size;
  const Seen whole = look_in_pieces(data, size, size == 0 ? 1 : size);
  for (const std::size_t piece : {std::size_t{1}, cut}) {
    const Seen cut_up = look_in_pieces(data, size, piece);
    if (whole.fault.has_value() != cut_up.fault.has_value()) std::abort();
    if (!whole.fault) continue;
    if (whole.fault->close_code != cut_up.fault->close_code) std::abort();
    // Cut up, a read may hand on the start of the frame at fault; whole, exactly what precedes it.
    if (cut_up.clean < whole.clean) std::abort();
  }
  return 0;
}
