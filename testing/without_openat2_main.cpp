// without-openat2: runs a program with openat2 refused.
//   without-openat2 ERRNO PROGRAM [ARG...]
// Every openat2 of PROGRAM fails with the errno number ERRNO (38 ENOSYS as on a kernel before 5.6,
// 1 EPERM as under an older seccomp profile). Exits 125 when the filter or the exec fails.

#include "testing/refused_openat2.h"

int main(int argc, char** argv) {
  return velk::testing::exec_with_calls_refused(argc, argv, "without-openat2", velk::testing::refuse_openat2);
}
