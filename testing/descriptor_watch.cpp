#include "testing/descriptor_watch.h"

#include <stdio.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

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

bool holds_descriptor_of(pid_t pid, const std::filesystem::path& path, bool below) {
  const std::string wanted = path.string();
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string held = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec) continue;
    if (below ? held.size() > wanted.size() && held.starts_with(wanted) && held[wanted.size()] == '/' : held == wanted) {
      return true;
    }
  }
  return false;
}

bool rename_once_held_below(pid_t pid, const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(from, ec);
  if (ec) return false;
  while (std::filesystem::exists(real, ec) && ::kill(pid, 0) == 0) {
    if (holds_descriptor_of(pid, real, true)) return ::rename(real.c_str(), to.c_str()) == 0;
  }
  return false;
}

}  // namespace velk::testing
