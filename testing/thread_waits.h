#pragma once
// Whether a thread of this process sits in a futex wait (a lock or a condition it waits for), read
// from /proc: a test that holds what another thread needs learns it reached the wait, no sleep.

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace velk::testing {

inline bool thread_waits_on_a_futex(pid_t tid) {
  try {
    return read_file(std::filesystem::path("/proc/self/task") / std::to_string(tid) / "syscall")
        .starts_with(std::to_string(SYS_futex) + " ");
  } catch (...) {
    return false;  // the thread has ended
  }
}

}  // namespace velk::testing
