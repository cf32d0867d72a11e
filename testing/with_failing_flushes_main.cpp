// with-failing-flushes: runs a program whose every fsync and fdatasync fails with ERRNO, as a disk
// that answers its writes' flushes with I/O errors (the kernel reports a failed writeback so).
//   with-failing-flushes ERRNO PROGRAM [ARG...]
// Exits 125 when the filter or the exec fails.

#include <sys/syscall.h>

#include <array>

#include "testing/refused_openat2.h"

namespace {

bool refuse_flushes(int error) {
  constexpr std::array<long, 2> kFlushes{SYS_fsync, SYS_fdatasync};
  return velk::testing::refuse_syscalls(kFlushes, error);
}

}  // namespace

int main(int argc, char** argv) {
  return velk::testing::exec_with_calls_refused(argc, argv, "with-failing-flushes", refuse_flushes);
}
