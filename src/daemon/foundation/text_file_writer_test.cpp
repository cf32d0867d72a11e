#include "daemon/foundation/text_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

TEST(WriteTextFile, CreatesFoldersAndFileWithUmaskMode) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  const auto written = write_text_file(dir / "a/b/page.html", "<p>hi</p>");
  ::umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(velk::testing::read_file(dir / "a/b/page.html"), "<p>hi</p>");
  EXPECT_EQ(velk::testing::file_mode(dir / "a/b/page.html"), 0644u);
  EXPECT_EQ(velk::testing::file_mode(dir / "a/b"), 0755u);
}

TEST(WriteTextFile, TruncatesAnExistingFileAndKeepsItsMode) {
  TempDir dir;
  const fs::path file = dir.write("f.txt", "a much longer old text");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_text_file(file, "new"));
  EXPECT_EQ(velk::testing::read_file(file), "new");
  EXPECT_EQ(velk::testing::file_mode(file), 0600u);
}

TEST(WriteTextFile, FolderAtThePathIsAnIoError) {
  TempDir dir;
  dir.mkdir("d");
  const auto written = write_text_file(dir / "d", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "I/O error: Is a directory (os error 21)");
}

TEST(WriteTextFile, InExistingFolderCreatesNoFolderAndFollowsNoLink) {
  TempDir dir;
  const auto missing = write_text_file_in_existing_folder(dir / "absent/f.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent"));

  const fs::path target = dir.write("target.txt", "kept");
  fs::create_symlink(target, dir / "link.txt");
  EXPECT_FALSE(write_text_file_in_existing_folder(dir / "link.txt", "x"));
  EXPECT_EQ(velk::testing::read_file(target), "kept");

  ASSERT_TRUE(write_text_file_in_existing_folder(dir / "f.txt", "id"));
  EXPECT_EQ(velk::testing::read_file(dir / "f.txt"), "id");
}

TEST(WriteTextFile, FifoAtThePathIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir / "index.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: a blocking open would wait for one for ever.
  const auto alone = write_text_file_in_existing_folder(fifo, "x");
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().to_string(), "I/O error: No such device or address (os error 6)");
  // A reader holding it open: opened, then refused as not a regular file, and nothing written.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto held = write_text_file_in_existing_folder(fifo, "x");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "I/O error: Invalid argument (os error 22)");
  char byte = 0;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

}  // namespace
}  // namespace velk::daemon::foundation
