#include "testing/syscall_pause.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace velk::testing {

namespace {

// `on_return` gives true to kill the stopped child there. `on_entry`, where given, runs as a
// watched call is entered (its `result` unset).
int run_traced(const std::function<int()>& body, const std::vector<long>& watched,
               const std::function<bool(const SyscallReturn&)>& on_return,
               const std::function<void(const SyscallReturn&)>& on_entry = {}) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::raise(SIGSTOP);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) throw std::runtime_error("child did not stop");
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    throw std::runtime_error("cannot trace the child");
  }
  SyscallReturn pending{.pid = child, .number = -1};  // the watched call the child is in, between its stops
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("lost the child");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // an ordinary signal: pass it on
      continue;
    }
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const long nr = static_cast<long>(info.entry.nr);
      pending.number = std::find(watched.begin(), watched.end(), nr) != watched.end() ? nr : -1;
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), pending.args.begin());
      if (on_entry && pending.number != -1) on_entry(pending);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && pending.number != -1) {
      pending.result = static_cast<long>(info.exit.rval);
      const SyscallReturn returned = pending;
      pending.number = -1;
      if (on_return(returned)) ::kill(child, SIGKILL);
    }
  }
}

}  // namespace

int run_pausing_after_syscalls(const std::function<int()>& body, std::initializer_list<long> syscalls,
                               const std::function<void()>& on_return) {
  return run_traced(body, std::vector<long>(syscalls), [&](const SyscallReturn&) {
    on_return();
    return false;
  });
}

int run_editing_syscall_returns(const std::function<int()>& body, std::initializer_list<long> syscalls,
                                const std::function<void(const SyscallReturn&)>& on_return) {
  return run_traced(body, std::vector<long>(syscalls), [&](const SyscallReturn& returned) {
    on_return(returned);
    return false;
  });
}

int run_editing_syscalls(const std::function<int()>& body, std::initializer_list<long> syscalls,
                         const std::function<void(const SyscallReturn&)>& on_entry,
                         const std::function<void(const SyscallReturn&)>& on_return) {
  return run_traced(
      body, std::vector<long>(syscalls),
      [&](const SyscallReturn& returned) {
        on_return(returned);
        return false;
      },
      on_entry);
}

bool read_child_word(pid_t pid, std::uint64_t address, std::uint64_t& word) {
  errno = 0;
  const long value = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address), nullptr);
  if (errno != 0) return false;
  word = static_cast<std::uint64_t>(value);
  return true;
}

bool write_child_word(pid_t pid, std::uint64_t address, std::uint64_t word) {
  return ::ptrace(PTRACE_POKEDATA, pid, reinterpret_cast<void*>(address), reinterpret_cast<void*>(word)) == 0;
}

SyscallKill run_killed_after_syscall(const std::function<int()>& body, std::initializer_list<long> syscalls, int kill_at) {
  SyscallKill result;
  result.code = run_traced(body, std::vector<long>(syscalls), [&](const SyscallReturn&) {
    result.killed = ++result.returns == kill_at;
    return result.killed;
  });
  return result;
}

}  // namespace velk::testing
