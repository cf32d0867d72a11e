#pragma once
// Whether a descriptor has had something to read since it was armed, told by a look at memory the
// kernel shares (an io_uring poll's completion), so that a loop can ask before each of its steps
// with no system call.
//
// The kernel posts the completion to the thread that armed the ring on its way back to user space,
// from a system call or an interrupt, once the descriptor is readable: a call of that thread that
// returns after the descriptor became readable leaves readable() true. So a loop that asks before
// each step makes at most one step after the descriptor became readable, as one that read the
// descriptor before each step would. Only the thread that armed the ring asks it.

#include <cstddef>

#include "daemon/foundation/file_descriptor.h"

struct io_uring_cqe;

namespace velk::daemon::foundation {

class ReadinessRing {
 public:
  // Arms a ring on `fd`. Where the kernel has no io_uring, or one older than completions posted on
  // the way back to user space (5.12), or a sandbox refuses it, the ring is not available() and the
  // caller reads `fd` itself.
  explicit ReadinessRing(int fd);
  ~ReadinessRing();
  ReadinessRing(const ReadinessRing&) = delete;
  ReadinessRing& operator=(const ReadinessRing&) = delete;

  bool available() const { return ring_.get() >= 0; }

  // Whether `fd` became readable since the ring was last armed (or a failure ended the poll, which
  // may have hidden that). No system call. False where the ring is not available.
  bool readable() const;

  // Arms the ring again, for after the caller has read `fd` empty. A failure leaves the ring not
  // available.
  void rearm();

 private:
  bool arm();
  void release();

  int fd_;
  FileDescriptor ring_;
  void* rings_ = nullptr;  // the submission and completion rings (one mapping, or two)
  std::size_t rings_size_ = 0;
  void* completions_ = nullptr;
  std::size_t completions_size_ = 0;
  void* entries_ = nullptr;  // the submission entries
  std::size_t entries_size_ = 0;
  unsigned* submit_tail_ = nullptr;
  const unsigned* submit_mask_ = nullptr;
  unsigned* submit_array_ = nullptr;
  unsigned* complete_head_ = nullptr;
  const unsigned* complete_tail_ = nullptr;
  const unsigned* complete_mask_ = nullptr;
  const io_uring_cqe* completed_ = nullptr;
};

}  // namespace velk::daemon::foundation
