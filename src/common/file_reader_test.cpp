#include "common/file_reader.h"

#include <cerrno>

#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::common {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

TEST(FileReader, TheCapIsExactAndCountsTheBytesRead) {
  TempDir dir;
  const fs::path file = dir.write("eight", "12345678");
  EXPECT_EQ(read_file_bytes(file, {.limit = 8}), "12345678");
  // No cap at all: the whole file, not an empty read.
  EXPECT_EQ(read_file_bytes(file, {.limit = std::numeric_limits<std::size_t>::max()}), "12345678");

  auto over = read_file_bytes(file, {.limit = 7});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FileReadError::Kind::TooLarge);
  EXPECT_EQ(over.error().text, "file is larger than the read limit of 7 bytes (path: " + file.string() + ")");

  // Kernel files report a size of 0: the cap holds on what is read, not on what fstat says.
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  EXPECT_TRUE(read_file_bytes("/proc/self/status"));
  auto proc = read_file_bytes("/proc/self/status", {.limit = 16});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().kind, FileReadError::Kind::TooLarge);
}

TEST(FileReader, ALinkIsFollowedOnlyWhenAsked) {
  TempDir dir;
  const fs::path target = dir.write("target", "secret");
  const fs::path link = dir / "link";
  fs::create_symlink(target, link);
  EXPECT_EQ(read_file_bytes(link), "secret");

  auto refused = read_file_bytes(link, {.follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileReadError::Kind::Os);
  EXPECT_EQ(refused.error().error_number, ELOOP);
  EXPECT_EQ(refused.error().text, refused.error().reason + " (path: " + link.string() + ")");
  EXPECT_EQ(read_file_bytes(target, {.follow_links = false}), "secret");
}

TEST(FileReader, MetadataIsThatOfTheFileRead) {
  TempDir dir;
  const fs::path file = dir.write("f", "abc", fs::perms::owner_read | fs::perms::group_read);
  struct stat info {};
  ASSERT_EQ(read_file_bytes(file, {}, &info), "abc");
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0440u);
  EXPECT_EQ(info.st_size, 3);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST(FileReader, Utf8AndHeadReads) {
  TempDir dir;
  const fs::path binary = dir.write("binary", "a\xff");
  auto text = read_utf8_file(binary);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, FileReadError::Kind::NotUtf8);
  EXPECT_EQ(text.error().text, "stream did not contain valid UTF-8 (path: " + binary.string() + ")");

  const fs::path script = dir.write("script", "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_file_head(script, 9), "#!/bin/sh");
  EXPECT_EQ(read_file_head(script, 100), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(read_file_head(dir.path(), 9));
}

}  // namespace
}  // namespace velk::common
