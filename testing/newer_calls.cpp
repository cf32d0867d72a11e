#include "testing/newer_calls.h"

#include <sys/syscall.h>

#include <cerrno>

#include "testing/refused_openat2.h"

namespace velk::testing {

namespace {

constexpr NewerCall kNewerCalls[] = {
    {SYS_openat2, "openat2"},
    {SYS_statx, "statx"},
    {SYS_preadv2, "preadv2"},
    {SYS_pwritev2, "pwritev2"},
    {SYS_getrandom, "getrandom"},
    {SYS_close_range, "close_range"},
    {SYS_pidfd_open, "pidfd_open"},
    {SYS_pidfd_send_signal, "pidfd_send_signal"},
    {SYS_faccessat2, "faccessat2"},
    {SYS_rseq, "rseq"},
    {SYS_memfd_create, "memfd_create"},
    {SYS_copy_file_range, "copy_file_range"},
    {SYS_epoll_pwait2, "epoll_pwait2"},
    {SYS_futex_waitv, "futex_waitv"},
    {SYS_io_uring_setup, "io_uring_setup"},
    {SYS_io_uring_enter, "io_uring_enter"},
    {SYS_clone3, "clone3"},
};

}  // namespace

std::span<const NewerCall> newer_calls() { return kNewerCalls; }

bool refuse_newer_calls(int error) {
  std::vector<long> numbers;
  for (const auto& call : kNewerCalls) {
    if (call.number != SYS_clone3 || error == ENOSYS) numbers.push_back(call.number);
  }
  return refuse_syscalls(numbers, error);
}

std::vector<std::string> newer_calls_refused_launcher(int error) {
  if (error == 0) return {};
  return {VELK_TESTING_WITHOUT_NEWER_CALLS_PROGRAM, std::to_string(error)};
}

std::string refusal_name(const ::testing::TestParamInfo<int>& info) {
  const int error = info.param;
  return error == 0 ? "AsItIs" : error == EPERM ? "Eperm" : error == ENOSYS ? "Enosys" : "Errno" + std::to_string(error);
}

}  // namespace velk::testing
