#include "testing/descriptor_watch.h"

#include <stdio.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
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

namespace {

// Whether every thread of process `pid` is stopped; false once it is gone.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) continue;  // ended meanwhile
    if (line[end + 2] != 'T' && line[end + 2] != 't') return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace

std::optional<std::size_t> rename_held_below_while_stopped(pid_t pid, const std::filesystem::path& from,
                                                           const std::filesystem::path& to,
                                                           const std::optional<std::filesystem::path>& link_to) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(from, ec);
  if (ec) return std::nullopt;
  while (std::filesystem::exists(real, ec) && ::kill(pid, 0) == 0) {
    if (!holds_descriptor_of(pid, real, true)) continue;
    if (::kill(pid, SIGSTOP) != 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_threads_stopped(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // It may have moved on between the look and the stop.
    std::optional<std::size_t> held;
    if (holds_descriptor_of(pid, real, true)) {
      held = files_below(real);
      if (::rename(real.c_str(), to.c_str()) != 0) held.reset();
      if (held && link_to) {
        std::filesystem::create_directory_symlink(*link_to, real, ec);
      } else if (held) {
        std::filesystem::create_directory(real, ec);
        std::ofstream(real / "new-file") << "new";
      }
    }
    ::kill(pid, SIGCONT);
    if (held) return held;
  }
  return std::nullopt;
}

std::size_t files_below(const std::filesystem::path& folder) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_directory() || entry.is_symlink()) ++files;
  }
  return files;
}

}  // namespace velk::testing
