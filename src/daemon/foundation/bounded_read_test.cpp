#include "daemon/foundation/bounded_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

using velk::testing::TempDir;

TEST(ReadRegularFile, ReadsUpToTheCapAndRefusesEverythingElse) {
  TempDir dir;
  dir.write("small", "12345");
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::size_t cap;
    std::string expected;  // the bytes, or the error text
  } cases[] = {
      {"small", 5, "12345"},
      {"small", 4, "I/O error: File too large (os error 27)"},
      {"missing", 5, "I/O error: No such file or directory (os error 2)"},
      {"folder", 5, "I/O error: Is a directory (os error 21)"},
      // Opened non-blocking: a FIFO with no writer must not hang the reader.
      {"fifo", 5, "I/O error: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file(dir / c.name, c.cap);
    EXPECT_EQ(read ? *read : read.error().to_string(), c.expected);
  }
}

}  // namespace
}  // namespace velk::daemon::foundation
