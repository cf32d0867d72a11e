#pragma once
// The most descriptors a process held while a test ran, sampled from /proc on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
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

// Whether process `pid` holds a descriptor of `path` (its real path), or with `below`, of anything
// below it.
bool holds_descriptor_of(pid_t pid, const std::filesystem::path& path, bool below = false);

// Renames `from` to `to` as soon as process `pid` holds a descriptor of anything below `from`, as
// a folder is moved away while the process walks it. True when the rename was made so; false when
// `from` was gone first, or the process ended.
bool rename_once_held_below(pid_t pid, const std::filesystem::path& from, const std::filesystem::path& to);

// The same, made while the process stands still: as soon as process `pid` holds a descriptor of
// anything below `from`, it is stopped (SIGSTOP, every thread), the files below `from` are counted,
// `from` is renamed to `to` and something put in its place (a link to `link_to`, or without one a
// new folder holding a file), and the process goes on (SIGCONT). The files `from` held when it was
// renamed; nullopt when `from` was gone first or the process ended.
std::optional<std::size_t> rename_held_below_while_stopped(pid_t pid, const std::filesystem::path& from,
                                                           const std::filesystem::path& to,
                                                           const std::optional<std::filesystem::path>& link_to);

// How many entries other than folders lie below `folder`.
std::size_t files_below(const std::filesystem::path& folder);

}  // namespace velk::testing
