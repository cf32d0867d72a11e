#include "testing/refused_openat2.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velk::testing {

bool refuse_syscall(long number, int error) { return refuse_syscalls(std::span(&number, 1), error); }

bool refuse_syscalls(std::span<const long> numbers, int error) {
  if (numbers.size() > 255) {  // a jump reaches no further
    errno = E2BIG;
    return false;
  }
  // The call's number, one comparison per refused call, each jumping to the refusal past the end.
  std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto to_refusal = static_cast<unsigned char>(numbers.size() - i);
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(numbers[i]), to_refusal, 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  const sock_fprog program{.len = static_cast<unsigned short>(filter.size()), .filter = filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool refuse_openat2(int error) { return refuse_syscall(SYS_openat2, error); }

int run_with_openat2_refused(int error, const std::function<int()>& body) {
  return run_with_syscall_refused(SYS_openat2, error, body);
}

int run_with_syscall_refused(long number, int error, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (number >= 0 && !refuse_syscall(number, error)) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int exec_with_calls_refused(int argc, char** argv, const char* name, bool (*refuse)(int error)) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ERRNO PROGRAM [ARG...]\n", name);
    return 125;
  }
  char* end = nullptr;
  const long error = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || error <= 0 || error > 4095) {
    std::fprintf(stderr, "%s: not an errno number: %s\n", name, argv[1]);
    return 125;
  }
  if (!refuse(static_cast<int>(error))) {
    std::fprintf(stderr, "%s: cannot put the filter in place: %s\n", name, std::strerror(errno));
    return 125;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", name, argv[2], std::strerror(errno));
  return 125;
}

}  // namespace velk::testing
