#pragma once
// openat2 refused, as on a kernel before 5.6 (ENOSYS) or under a seccomp profile older than the
// call (container runtimes' and systemd units' defaults refuse it with EPERM).

#include <functional>
#include <span>

namespace velk::testing {

// From now on every call `number` (SYS_...) of this thread, of the threads it starts and of the
// programs it runs fails with `error`; no_new_privs is set first, as the filter needs. False where
// the filter cannot be put in place. Filters add up: each call refused stays refused.
bool refuse_syscall(long number, int error);

// The same for every call in `numbers`, through one filter.
bool refuse_syscalls(std::span<const long> numbers, int error);

// From now on every openat2 of this thread, of the threads it starts and of the programs it runs
// fails with `error`; no_new_privs is set first, as the filter needs. False where the filter cannot
// be put in place. For a forked child or a launcher: the filter stays for the process's life.
bool refuse_openat2(int error);

// Runs `body` in a forked child with openat2 refused with `error`; the child's exit code (120 where
// the filter could not be put in place), or -1.
int run_with_openat2_refused(int error, const std::function<int()>& body);
// The same with the call `number` (SYS_...) refused; none where `number` is negative.
int run_with_syscall_refused(long number, int error, const std::function<int()>& body);

// The body of a launcher `name` taking "ERRNO PROGRAM [ARG...]": runs PROGRAM once `refuse`
// has put its filter in place for the errno number ERRNO; 125 when the filter or the exec fails.
int exec_with_calls_refused(int argc, char** argv, const char* name, bool (*refuse)(int error));

}  // namespace velk::testing
