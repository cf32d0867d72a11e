#pragma once
// The most descriptors a process held while a test ran, sampled from /proc on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace velk::testing {

class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid);
  ~DescriptorWatch();
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  // The highest count seen so far.
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

}  // namespace velk::testing
