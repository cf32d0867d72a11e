#pragma once
// The client's side of WebSocket framing that the tunnel writes itself: the head of a final,
// masked text frame, the masking of its payload in place, and the extent of a frame from its
// first bytes (to tell where a frame written by another writer on the same stream ends). And the
// checks of the peer's frames that Beast 1.81 leaves out or answers with another code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tunnel {

using MaskKey = std::array<unsigned char, 4>;

struct FrameHead {
  std::array<unsigned char, 14> bytes{};
  std::size_t size = 0;
};

// FIN, the text opcode, the mask bit, the payload length in its shortest form, and the key.
FrameHead masked_text_frame_head(std::uint64_t payload_size, MaskKey key);

// A final, masked close frame with `code` and no reason: its head and its payload, masked.
struct CloseFrame {
  FrameHead head;
  std::array<unsigned char, 2> payload{};
};
CloseFrame masked_close_frame(std::uint16_t code, MaskKey key);

// XORs `data` with the key repeated from its first byte on.
void mask_in_place(char* data, std::size_t size, MaskKey key);

struct FrameExtent {
  std::uint64_t size = 0;  // head, key and payload
  bool close = false;
};
// Read from at least the head's first bytes; none while they do not hold the whole head.
std::optional<FrameExtent> frame_extent(const unsigned char* bytes, std::size_t available);

// Why the peer's frames fail the connection, and the close code that says so.
struct FrameFault {
  std::uint16_t close_code;
  std::string_view what;
};

// Follows the frames a server sends, byte by byte as they are read, for what Beast 1.81 lets
// through or fails with another close code than RFC 6455 gives: a 64-bit length with its top bit
// set (1002, where Beast says 1009), a close reason that is not UTF-8 (1007, where Beast says
// 1002), a close code past the defined ones, 5000 and up (1002; Beast echoes it), and a text
// message whose empty final fragment comes after one that ended inside a character (1007; Beast
// passes the message on). A close with 1014, registered since, Beast refuses: its code is handed
// to Beast as 1000, which Beast then answers. What Beast refuses itself (a masked frame, a bad
// opcode or length) it is left to: nothing further is looked at.
class InboundFrameCheck {
 public:
  struct Verdict {
    std::size_t clean = 0;  // the bytes before the frame at fault; all of them without one
    std::optional<FrameFault> fault;
    // Of these bytes, the one to hand Beast as kNormalCloseLowByte: the low byte of a close code
    // 1014 (its high byte is that of 1000).
    std::optional<std::size_t> recode_at;
  };
  static constexpr unsigned char kNormalCloseLowByte = 0xe8;
  Verdict look(const unsigned char* bytes, std::size_t size);
  // The messages and control frames looked at whole so far: each a read of Beast's that will not
  // wait for the peer.
  std::uint64_t frames_whole() const { return frames_whole_; }
  // A close frame that Beast takes (no code, or one RFC 6455 defines) was read whole: the peer
  // began or answered the closing handshake.
  bool peer_closed() const { return peer_closed_; }

 private:
  std::optional<FrameFault> head_read();
  std::optional<FrameFault> frame_read();
  // The code of the close being read, from its first two bytes.
  std::uint16_t close_code() const;

  std::array<unsigned char, 14> head_{};
  std::size_t head_got_ = 0;
  std::size_t head_size_ = 0;  // known once its first two bytes are in
  std::uint64_t length_ = 0;
  std::uint64_t payload_left_ = 0;
  bool payload_ = false;  // the head is read, its payload being
  bool text_ = false;     // the frame belongs to a text message
  bool in_text_ = false;  // a text message has begun and not ended
  bool close_ = false;
  bool left_to_beast_ = false;
  std::string tail_;  // the text message's last bytes, up to a character's
  std::string close_payload_;
  std::uint64_t frames_whole_ = 0;
  bool peer_closed_ = false;
};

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
