#pragma once
// Races made deterministic: runs code in a child process that this process traces, and runs a
// step of the test while the child stands still right after one kind of system call, e.g. to
// swap a file for a link between a rename and whatever the code does next.
//
//   int code = run_pausing_after_syscalls([&] { return save(path) ? 0 : 1; }, {SYS_rename, SYS_renameat},
//                                         [&] { plant_link(path); });

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace velk::testing {

// Forks; the child runs `body` and exits with its result. Each time one of `syscalls` returns in
// the child, `on_return` runs here while the child is stopped. Returns the child's exit code, or
// 128 + the signal that ended it. Throws std::runtime_error when tracing is not possible.
int run_pausing_after_syscalls(const std::function<int()>& body, std::initializer_list<long> syscalls,
                               const std::function<void()>& on_return);

// A watched call as it returns in the stopped child: what it was asked and what it gave back.
struct SyscallReturn {
  pid_t pid = 0;
  long number = 0;
  std::array<std::uint64_t, 6> args{};
  long result = 0;
};

// The same, with the call passed to `on_return`, which may change what the child finds in its
// memory (write_child_word), as a kernel of another version would have answered.
int run_editing_syscall_returns(const std::function<int()>& body, std::initializer_list<long> syscalls,
                                const std::function<void(const SyscallReturn&)>& on_return);

// The same, with `on_entry` run as each of `syscalls` is entered, before the kernel reads what it
// was asked (`result` unset): it may change what the call is given in the child's memory.
int run_editing_syscalls(const std::function<int()>& body, std::initializer_list<long> syscalls,
                         const std::function<void(const SyscallReturn&)>& on_entry,
                         const std::function<void(const SyscallReturn&)>& on_return);

// The 8 bytes at `address` in the stopped child `pid`, read or overwritten; false where that fails.
bool read_child_word(pid_t pid, std::uint64_t address, std::uint64_t& word);
bool write_child_word(pid_t pid, std::uint64_t address, std::uint64_t word);

// The same, but the child is killed with SIGKILL right after the `kill_at`-th return (1-based) of
// one of `syscalls`, as a crash or power cut at that moment would end it.
struct SyscallKill {
  int returns = 0;      // returns of the watched calls seen, up to the kill
  bool killed = false;  // false: the child ended by itself before the `kill_at`-th return
  int code = 0;         // as run_pausing_after_syscalls returns it
};
SyscallKill run_killed_after_syscall(const std::function<int()>& body, std::initializer_list<long> syscalls, int kill_at);

}  // namespace velk::testing
