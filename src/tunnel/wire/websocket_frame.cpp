#include "tunnel/wire/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "daemon/foundation/kernel_calls.h"

namespace velk::tunnel {

namespace {
constexpr unsigned char kFinalText = 0x81;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kCloseOpcode = 0x8;
constexpr unsigned char kContinuationOpcode = 0x0;
constexpr unsigned char kTextOpcode = 0x1;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kBadPayload = 1007;

constexpr std::uint16_t kRegisteredBeastRefuses = 1014;
constexpr std::uint16_t kFirstUndefinedCode = 5000;

// The codes a close frame may carry (RFC 6455 7.4.2 and the codes registered since): reserved and
// unused ones below 3000 Beast refuses itself.
bool valid_close_code(std::uint16_t code) {
  if (code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1015 && code <= 2999)) return false;
  return code < kFirstUndefinedCode;
}

// Whether text ending in `tail` (its last bytes) ends inside a character.
bool ends_inside_character(std::string_view tail) {
  for (std::size_t back = 1; back <= tail.size() && back <= 4; ++back) {
    const auto byte = static_cast<unsigned char>(tail[tail.size() - back]);
    if ((byte & 0xc0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte < 0x80 ? 1 : (byte & 0xe0) == 0xc0 ? 2 : (byte & 0xf0) == 0xe0 ? 3 : 4;
    return back < length;
  }
  return false;
}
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

CloseFrame masked_close_frame(std::uint16_t code, MaskKey key) {
  CloseFrame frame;
  frame.head = masked_text_frame_head(frame.payload.size(), key);
  frame.head.bytes[0] = 0x80 | kCloseOpcode;
  frame.payload = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  mask_in_place(reinterpret_cast<char*>(frame.payload.data()), frame.payload.size(), key);
  return frame;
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

InboundFrameCheck::Verdict InboundFrameCheck::look(const unsigned char* bytes, std::size_t size) {
  std::optional<std::size_t> recode_at;
  std::size_t at = 0;
  std::size_t frame_start = 0;  // in these bytes; 0 for a frame begun in earlier ones
  while (at < size && !left_to_beast_) {
    if (!payload_) {
      if (head_got_ == 0) frame_start = at;
      const std::size_t wanted = head_size_ == 0 ? 2 : head_size_;
      const std::size_t take = std::min(wanted - head_got_, size - at);
      std::memcpy(head_.data() + head_got_, bytes + at, take);
      head_got_ += take;
      at += take;
      if (head_got_ < 2) continue;
      if (head_size_ == 0) {
        const unsigned length = head_[1] & 0x7f;
        head_size_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((head_[1] & kMaskBit) != 0 ? 4 : 0);
      }
      if (head_got_ < head_size_) continue;
      if (auto fault = head_read()) return {frame_start, fault, recode_at};
      if (payload_left_ > 0) continue;
    } else {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
      const std::string_view piece(reinterpret_cast<const char*>(bytes + at), take);
      if (text_) {
        tail_ += piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 4));
        if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
      }
      if (close_) {
        const std::size_t before = close_payload_.size();
        close_payload_ += piece;
        // The code's low byte comes in these bytes: Beast is handed 1000 for a 1014.
        if (before < 2 && close_payload_.size() >= 2 && close_code() == kRegisteredBeastRefuses) {
          recode_at = at + (1 - before);
        }
      }
      at += take;
      payload_left_ -= take;
      if (payload_left_ > 0) continue;
    }
    if (auto fault = frame_read()) return {frame_start, fault, recode_at};
  }
  return {size, std::nullopt, recode_at};
}

std::optional<FrameFault> InboundFrameCheck::head_read() {
  const unsigned length = head_[1] & 0x7f;
  if (length == 127 && (head_[2] & 0x80) != 0) return FrameFault{kProtocolError, "a frame length with its top bit set"};
  // A server's frame is never masked: Beast refuses it.
  if ((head_[1] & kMaskBit) != 0) {
    left_to_beast_ = true;
    return std::nullopt;
  }
  length_ = length;
  if (length >= 126) {
    length_ = 0;
    for (std::size_t i = 2; i < head_size_; ++i) length_ = (length_ << 8) | head_[i];
  }
  const unsigned char opcode = head_[0] & 0x0f;
  if (opcode == kTextOpcode) {
    in_text_ = true;
    tail_.clear();
  } else if (opcode < kCloseOpcode && opcode != kContinuationOpcode) {
    in_text_ = false;
  }
  text_ = in_text_ && opcode <= kTextOpcode;
  close_ = opcode == kCloseOpcode && length_ <= 125;
  close_payload_.clear();
  payload_left_ = length_;
  payload_ = true;
  return std::nullopt;
}

std::optional<FrameFault> InboundFrameCheck::frame_read() {
  const bool final = (head_[0] & 0x80) != 0;
  if (final || (head_[0] & 0x0f) >= kCloseOpcode) ++frames_whole_;
  payload_ = false;
  head_got_ = 0;
  head_size_ = 0;
  if (close_) {
    // Nothing after a close is read.
    left_to_beast_ = true;
    // A fragmented close, one with reserved bits, or one byte for a code Beast refuses.
    if (!final || (head_[0] & 0x70) != 0 || close_payload_.size() == 1) return std::nullopt;
    if (close_payload_.empty()) {
      peer_closed_ = true;
      return std::nullopt;
    }
    const std::uint16_t code = close_code();
    if (code >= kFirstUndefinedCode) return FrameFault{kProtocolError, "a close code that is not defined"};
    if (!valid_close_code(code)) return std::nullopt;
    if (!common::is_valid_utf8(std::string_view(close_payload_).substr(2))) {
      return FrameFault{kBadPayload, "a close reason that is not UTF-8"};
    }
    peer_closed_ = true;
    return std::nullopt;
  }
  if (!text_ || !final) return std::nullopt;
  in_text_ = false;
  // Beast looks for a cut character at the end of a final fragment's payload, so not when it has none.
  if (length_ == 0 && ends_inside_character(tail_)) {
    return FrameFault{kBadPayload, "a text message that ends inside a character"};
  }
  return std::nullopt;
}

std::uint16_t InboundFrameCheck::close_code() const {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(close_payload_[0]) << 8) |
                                    static_cast<unsigned char>(close_payload_[1]));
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
