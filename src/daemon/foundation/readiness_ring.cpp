#include "daemon/foundation/readiness_ring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "daemon/foundation/kernel_calls.h"

namespace velk::daemon::foundation {

namespace {

void* map_ring(int ring, std::size_t size, off_t offset) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ring, offset);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

template <typename T>
T* at(void* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

ReadinessRing::ReadinessRing(int fd) : fd_(fd) {
  io_uring_params params{};
  ring_ = FileDescriptor(io_uring_setup_call(2, params));
  if (!ring_) return;
  // Before 5.12 a poll's completion may be posted later, by a worker, than the way back to user space.
  if ((params.features & IORING_FEAT_NATIVE_WORKERS) == 0) {
    ring_ = FileDescriptor();
    return;
  }
  rings_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  completions_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool one_mapping = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (one_mapping) rings_size_ = std::max(rings_size_, completions_size_);
  rings_ = map_ring(ring_.get(), rings_size_, IORING_OFF_SQ_RING);
  if (rings_ != nullptr) {
    completions_ = one_mapping ? rings_ : map_ring(ring_.get(), completions_size_, IORING_OFF_CQ_RING);
  }
  entries_size_ = params.sq_entries * sizeof(io_uring_sqe);
  if (completions_ != nullptr) entries_ = map_ring(ring_.get(), entries_size_, IORING_OFF_SQES);
  if (entries_ == nullptr) {
    release();
    return;
  }
  submit_tail_ = at<unsigned>(rings_, params.sq_off.tail);
  submit_mask_ = at<const unsigned>(rings_, params.sq_off.ring_mask);
  submit_array_ = at<unsigned>(rings_, params.sq_off.array);
  complete_head_ = at<unsigned>(completions_, params.cq_off.head);
  complete_tail_ = at<const unsigned>(completions_, params.cq_off.tail);
  complete_mask_ = at<const unsigned>(completions_, params.cq_off.ring_mask);
  completed_ = at<const io_uring_cqe>(completions_, params.cq_off.cqes);
  if (!arm()) release();
}

ReadinessRing::~ReadinessRing() { release(); }

void ReadinessRing::release() {
  if (entries_ != nullptr) ::munmap(entries_, entries_size_);
  if (completions_ != nullptr && completions_ != rings_) ::munmap(completions_, completions_size_);
  if (rings_ != nullptr) ::munmap(rings_, rings_size_);
  entries_ = completions_ = rings_ = nullptr;
  ring_ = FileDescriptor();
}

bool ReadinessRing::readable() const {
  return available() && __atomic_load_n(complete_tail_, __ATOMIC_ACQUIRE) != *complete_head_;
}

void ReadinessRing::rearm() {
  if (!available()) return;
  const unsigned tail = __atomic_load_n(complete_tail_, __ATOMIC_ACQUIRE);
  // A poll that failed (its result an errno, not the events) would fail again at once.
  bool failed = false;
  for (unsigned head = *complete_head_; head != tail; ++head) failed = failed || completed_[head & *complete_mask_].res < 0;
  __atomic_store_n(complete_head_, tail, __ATOMIC_RELEASE);
  if (failed || !arm()) release();
}

bool ReadinessRing::arm() {
  const unsigned tail = *submit_tail_;
  const unsigned slot = tail & *submit_mask_;
  auto& entry = static_cast<io_uring_sqe*>(entries_)[slot];
  std::memset(&entry, 0, sizeof entry);
  entry.opcode = IORING_OP_POLL_ADD;
  entry.fd = fd_;
  entry.poll32_events = POLLIN;
  submit_array_[slot] = slot;
  __atomic_store_n(submit_tail_, tail + 1, __ATOMIC_RELEASE);
  return io_uring_enter_call(ring_.get(), 1) == 1;
}

}  // namespace velk::daemon::foundation
