#pragma once
// A process-wide lock per state file, for files that several tasks reload, change and replace
// (the provider state, "cloud-bridge-state.json", "cloud-outbox.json", the managed MCP manifest).
// Hold it only from the reload to the write, never across a walk of folders, a child or a network
// request. Lock order: the outbox first, then the bridge state.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "daemon/foundation/timed_mutex.h"

namespace velk::daemon::foundation {

// The same path (made absolute and normal) gives the same mutex for the life of the process.
TimedMutex& state_file_mutex(const std::filesystem::path& path);

// Runs `reload_change_write` with the path's lock held and returns its result.
template <class F>
decltype(auto) with_state_file_lock(const std::filesystem::path& path, F&& reload_change_write) {
  std::lock_guard lock(state_file_mutex(path));
  return std::forward<F>(reload_change_write)();
}

// For a caller that must not wait on another task's hold (the tick): waits at most `limit` for
// the lock; none, and `reload_change_write` not run, when it was not had by then.
template <class F>
auto with_state_file_lock_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                 F&& reload_change_write) -> std::optional<std::invoke_result_t<F>> {
  std::unique_lock lock(state_file_mutex(path), limit);
  if (!lock.owns_lock()) return std::nullopt;
  return std::forward<F>(reload_change_write)();
}

}  // namespace velk::daemon::foundation
