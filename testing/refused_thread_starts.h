#pragma once
// Thread starts refused, as at a task limit (a cgroup's pids.max, RLIMIT_NPROC): clone3 and clone
// fail with EAGAIN and std::thread throws std::system_error.

#include <functional>
#include <string>

namespace velk::testing {

// Runs `body` on a thread of its own whose thread starts (and those of the threads it would start)
// are refused; the rest of the process starts threads as before. "" when `body` returned; else
// what it threw, or why the refusal could not be put in place.
std::string with_thread_starts_refused(const std::function<void()>& body);

}  // namespace velk::testing
