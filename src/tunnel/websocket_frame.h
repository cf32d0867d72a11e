#pragma once
// The client's side of WebSocket framing that the tunnel writes itself: the head of a final,
// masked text frame, the masking of its payload in place, and the extent of a frame from its
// first bytes (to tell where a frame written by another writer on the same stream ends).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velk::tunnel {

using MaskKey = std::array<unsigned char, 4>;

struct FrameHead {
  std::array<unsigned char, 14> bytes{};
  std::size_t size = 0;
};

// FIN, the text opcode, the mask bit, the payload length in its shortest form, and the key.
FrameHead masked_text_frame_head(std::uint64_t payload_size, MaskKey key);

// XORs `data` with the key repeated from its first byte on.
void mask_in_place(char* data, std::size_t size, MaskKey key);

struct FrameExtent {
  std::uint64_t size = 0;  // head, key and payload
  bool close = false;
};
// Read from at least the head's first bytes; none while they do not hold the whole head.
std::optional<FrameExtent> frame_extent(const unsigned char* bytes, std::size_t available);

// Mask keys from the kernel's random pool (fill_random), drawn in batches: one connection's, on
// its own thread.
class MaskKeys {
 public:
  // None when the random source fails.
  std::optional<MaskKey> next();

 private:
  std::array<unsigned char, 256> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace velk::tunnel
