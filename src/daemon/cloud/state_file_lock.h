#pragma once
// Shared state files ("cloud-bridge-state.json", "cloud-outbox.json") are changed by several
// tasks. Each path has one process-wide lock, held only from the reload to the atomic write and
// never across a cloud request. Lock order: the outbox first, then the bridge state.

#include <filesystem>
#include <mutex>
#include <utility>

namespace velk::daemon::cloud {

// The lock of one state file; the same path (after making it absolute and normal) gives the
// same mutex for the life of the process.
std::mutex& state_file_mutex(const std::filesystem::path& path);

// Runs `reload_change_write` with the path's lock held and returns its result.
template <class F>
decltype(auto) with_state_file_lock(const std::filesystem::path& path, F&& reload_change_write) {
  std::lock_guard lock(state_file_mutex(path));
  return std::forward<F>(reload_change_write)();
}

}  // namespace velk::daemon::cloud
