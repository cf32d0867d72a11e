#include "daemon/foundation/text_file_writer.h"

#include <sys/stat.h>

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

}  // namespace
}  // namespace velk::daemon::foundation
