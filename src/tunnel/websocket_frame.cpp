#include "tunnel/websocket_frame.h"

#include <cstring>

#include "daemon/foundation/kernel_calls.h"

namespace velk::tunnel {

namespace {
constexpr unsigned char kFinalText = 0x81;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kCloseOpcode = 0x8;
}  // namespace

FrameHead masked_text_frame_head(std::uint64_t payload_size, MaskKey key) {
  FrameHead head;
  auto* out = head.bytes.data();
  *out++ = kFinalText;
  if (payload_size < 126) {
    *out++ = static_cast<unsigned char>(kMaskBit | payload_size);
  } else if (payload_size <= 0xffff) {
    *out++ = kMaskBit | 126;
    *out++ = static_cast<unsigned char>(payload_size >> 8);
    *out++ = static_cast<unsigned char>(payload_size);
  } else {
    *out++ = kMaskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<unsigned char>(payload_size >> shift);
  }
  std::memcpy(out, key.data(), key.size());
  out += key.size();
  head.size = static_cast<std::size_t>(out - head.bytes.data());
  return head;
}

void mask_in_place(char* data, std::size_t size, MaskKey key) {
  // Eight bytes at a time, which the compiler widens further; the key's phase restarts every
  // four bytes, so a doubled key lines up with every eight.
  unsigned char doubled[8];
  std::memcpy(doubled, key.data(), 4);
  std::memcpy(doubled + 4, key.data(), 4);
  std::uint64_t wide;
  std::memcpy(&wide, doubled, 8);
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    word ^= wide;
    std::memcpy(data + at, &word, 8);
  }
  for (; at < size; ++at) data[at] = static_cast<char>(static_cast<unsigned char>(data[at]) ^ key[at % 4]);
}

std::optional<FrameExtent> frame_extent(const unsigned char* bytes, std::size_t available) {
  if (available < 2) return std::nullopt;
  const bool masked = (bytes[1] & kMaskBit) != 0;
  std::uint64_t length = bytes[1] & 0x7f;
  std::size_t head = 2;
  if (length == 126 || length == 127) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (available < head + extra) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[head + i];
    head += extra;
  }
  if (masked) head += 4;
  return FrameExtent{head + length, (bytes[0] & 0x0f) == kCloseOpcode};
}

std::optional<MaskKey> MaskKeys::next() {
  if (used_ + 4 > pool_.size()) {
    if (!daemon::foundation::fill_random(pool_)) return std::nullopt;
    used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool_.data() + used_, key.size());
  used_ += key.size();
  return key;
}

}  // namespace velk::tunnel
