#include "testing/newer_calls.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/refused_openat2.h"

namespace velk::testing {
namespace {

// Each newer call, asked with arguments it refuses by itself (a bad descriptor, address or size,
// never EPERM or ENOSYS), fails with the launcher's errno once the filter is in place; clone3 is
// refused with ENOSYS only, since with EPERM no thread would start.
TEST(NewerCallsTest, EachCallIsRefusedWithTheLaunchersErrno) {
  const auto calls = newer_calls();
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error);
    const int code = run_with_syscall_refused(-1, error, [&] {
      if (!refuse_newer_calls(error)) return 120;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const long result = ::syscall(calls[i].number, -1L, 0L, 0L, 0L, 0L, 0L);
        const int expected = calls[i].number == SYS_clone3 && error == EPERM ? EINVAL : error;
        if (result != -1 || errno != expected) return static_cast<int>(i) + 1;
      }
      return 0;
    });
    EXPECT_EQ(code, 0) << (code > 0 && code <= static_cast<int>(calls.size()) ? calls[code - 1].name : "the filter");
  }
}

}  // namespace
}  // namespace velk::testing
