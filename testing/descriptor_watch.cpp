#include "testing/descriptor_watch.h"

#include <chrono>

#include "testing/half_sent_clients.h"

namespace velk::testing {

DescriptorWatch::DescriptorWatch(pid_t pid) {
  thread_ = std::thread([this, pid] {
    while (!stop_.load()) {
      const std::size_t now = process_descriptors(pid).total;
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

DescriptorWatch::~DescriptorWatch() {
  stop_.store(true);
  thread_.join();
}

}  // namespace velk::testing
