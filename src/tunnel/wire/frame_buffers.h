#pragma once
// The buffers of one connection's large answer frames, kept for its next answers: under steady
// load an answer is read into pages that are already mapped, so no request pays for fresh pages.
// The pool follows the sizes it meets, as request ids and answers vary in length: a buffer is
// made with room for its size class (four classes per doubling), so frames a few bytes apart
// share one; a kept buffer too small for a frame is grown to the frame's class rather than passed
// over; and a buffer given back to a full pool takes the place of the smallest kept one when it is
// larger. The pool is bounded per connection and, in bytes, for the whole process, so a burst
// leaves little behind. One connection's pool is used on that connection's thread only.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace velk::tunnel {

struct FrameBufferLimits {
  std::size_t buffers = 8;                       // kept per connection
  std::size_t smallest = 64 * 1024;              // a smaller buffer is not worth keeping
  std::size_t process_bytes = 24 * 1024 * 1024;  // kept by all pools of the process together
};

// The room a buffer for `size` bytes is made with: `size` rounded up to the next of four steps
// per power of two, so at most a quarter more.
std::size_t frame_buffer_class(std::size_t size);

class FrameBuffers {
 public:
  explicit FrameBuffers(FrameBufferLimits limits = {});
  ~FrameBuffers();
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;

  // An empty buffer with room for `size` bytes: the smallest kept one that has it, else the
  // smallest kept one grown to the class of `size`, else a new one of that class. A size below
  // the pool's smallest gets a buffer of its own and leaves the kept ones alone.
  // A buffer taken is no longer kept: it is the caller's alone until it is given back.
  std::string take(std::size_t size);
  // Keeps `buffer` for a later take when the bounds allow, if need be in place of a smaller kept
  // one, or frees it.
  void give(std::string buffer);
  // Frees every kept buffer.
  void release();

  std::size_t kept() const { return kept_.size(); }
  std::size_t kept_bytes() const { return kept_bytes_; }
  // How many takes of the pool's sizes were served with fresh memory (made or grown) rather
  // than from a kept buffer.
  std::size_t fresh() const { return fresh_; }
  // The bytes the pools of the process keep together.
  static std::size_t process_kept_bytes();
  // fresh() of all pools of the process together, since it started.
  static std::size_t process_fresh();

 private:
  FrameBufferLimits limits_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t fresh_ = 0;
};

}  // namespace velk::tunnel
