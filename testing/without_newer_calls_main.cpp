// without-newer-calls: runs a program with every call newer than an old kernel or sandbox profile
// refused (testing/newer_calls.h lists them).
//   without-newer-calls ERRNO PROGRAM [ARG...]
// 38 ENOSYS as on an old kernel, 1 EPERM as under an older seccomp profile (clone3 then stays
// allowed). Exits 125 when the filter or the exec fails.

#include "testing/newer_calls.h"
#include "testing/refused_openat2.h"

int main(int argc, char** argv) {
  return velk::testing::exec_with_calls_refused(argc, argv, "without-newer-calls", velk::testing::refuse_newer_calls);
}
