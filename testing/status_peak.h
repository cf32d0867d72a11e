#pragma once
// The peak of a field of a process's /proc status ("VmRSS", "RssAnon"), sampled every 20 ms from a
// thread of its own until stop() or its end, so a failed assertion ends a test with it stopped.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "testing/daemon_process.h"

namespace velk::testing {

class StatusPeak {
 public:
  StatusPeak(pid_t pid, const char* field)
      : pid_(pid), field_(field), before_(process_status_kib(pid, field)), peak_(before_), thread_([this] {
          while (sampling_) {
            peak_ = std::max(peak_.load(), process_status_kib(pid_, field_));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~StatusPeak() { stop(); }
  StatusPeak(const StatusPeak&) = delete;
  StatusPeak& operator=(const StatusPeak&) = delete;

  void stop() {
    sampling_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // KiB when sampling began, and the most since.
  double before() const { return before_; }
  double peak() const { return peak_.load(); }

 private:
  pid_t pid_;
  const char* field_;
  double before_;
  std::atomic<bool> sampling_{true};
  std::atomic<double> peak_;
  std::thread thread_;
};

}  // namespace velk::testing
