// without-openat2: runs a program with openat2 refused.
//   without-openat2 ERRNO PROGRAM [ARG...]
// Every openat2 of PROGRAM fails with the errno number ERRNO (38 ENOSYS as on a kernel before 5.6,
// 1 EPERM as under an older seccomp profile). Exits 125 when the filter or the exec fails.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/refused_openat2.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without-openat2 ERRNO PROGRAM [ARG...]\n");
    return 125;
  }
  char* end = nullptr;
  const long error = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || error <= 0 || error > 4095) {
    std::fprintf(stderr, "without-openat2: not an errno number: %s\n", argv[1]);
    return 125;
  }
  if (!velk::testing::refuse_openat2(static_cast<int>(error))) {
    std::fprintf(stderr, "without-openat2: cannot put the filter in place: %s\n", std::strerror(errno));
    return 125;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "without-openat2: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 125;
}
