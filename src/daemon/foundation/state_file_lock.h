#pragma once
// A process-wide lock per state file, for files that several tasks reload, change and replace
// (the provider state, "cloud-bridge-state.json", "cloud-outbox.json"). Hold it only from the
// reload to the write, never across a network request. Lock order: the outbox first, then the
// bridge state.

#include <filesystem>
#include <mutex>
#include <utility>

namespace velk::daemon::foundation {

// The same path (made absolute and normal) gives the same mutex for the life of the process.
std::mutex& state_file_mutex(const std::filesystem::path& path);

// Runs `reload_change_write` with the path's lock held and returns its result.
template <class F>
decltype(auto) with_state_file_lock(const std::filesystem::path& path, F&& reload_change_write) {
  std::lock_guard lock(state_file_mutex(path));
  return std::forward<F>(reload_change_write)();
}

}  // namespace velk::daemon::foundation
