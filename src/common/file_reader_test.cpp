#include "common/file_reader.h"

#include <cerrno>

#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/unprivileged_child.h"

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

// Only a path where nothing is reads as absent: no file, no folder on the way, a folder on the way
// that is a file, a link that dangles. A look that fails for any other reason is an error naming the
// path, never "absent": whoever asked would take it for no file and start afresh over one.
TEST(FileReader, OnlyAPathWithNothingThereReadsAsAbsent) {
  struct Case {
    std::string name;
    std::function<fs::path(TempDir&)> plant;  // the path read
    std::string error;                        // "" for absent
  };
  const std::vector<Case> cases = {
      {"no file", [](TempDir& d) { return d / "none.json"; }, ""},
      {"no folder on the way", [](TempDir& d) { return d / "none" / "x.json"; }, ""},
      {"a file on the way", [](TempDir& d) { return d.write("plain", "x") / "x.json"; }, ""},
      {"a dangling link", [](TempDir& d) {
         fs::create_symlink(d / "gone", d / "link");
         return d / "link";
       }, ""},
      {"a link loop on the way", [](TempDir& d) {
         fs::create_symlink(d / "b", d / "a");
         fs::create_symlink(d / "a", d / "b");
         return d / "a" / "x.json";
       }, "Too many levels of symbolic links (os error 40)"},
      {"a name too long", [](TempDir& d) { return d / std::string(300, 'n'); }, "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = c.plant(dir);
    const auto present = path_present(path);
    const auto text = read_utf8_file_if_present(path);
    const auto bytes = read_file_bytes_if_present(path);
    if (c.error.empty()) {
      ASSERT_TRUE(present && text && bytes) << c.name;
      EXPECT_FALSE(*present) << c.name;
      EXPECT_EQ(*text, std::nullopt) << c.name;
      EXPECT_EQ(*bytes, std::nullopt) << c.name;
      continue;
    }
    const std::string expected = c.error + " (path: " + path.string() + ")";
    ASSERT_FALSE(present) << c.name;
    EXPECT_EQ(present.error().text, expected) << c.name;
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().text, expected) << c.name;
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().text, expected) << c.name;
  }
  // A file there reads as it is.
  TempDir dir;
  const fs::path file = dir.write("there.json", "{}");
  EXPECT_TRUE(path_present(file).value());
  EXPECT_EQ(read_utf8_file_if_present(file).value(), std::optional<std::string>("{}"));
}

// Permission checks do not apply to root: the folder that cannot be searched is tried as another account.
TEST(FileReader, AFolderThatCannotBeSearchedIsAnErrorNotAbsent) {
  TempDir dir;
  const fs::path file = dir.path() / "locked" / "state.json";
  const std::string outcome = velk::testing::run_unprivileged(dir.path(), [&] {
    dir.write("locked/state.json", "{}");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    const auto present = path_present(file);
    const auto text = read_utf8_file_if_present(file);
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    if (present || text) return std::string("read as there or absent");
    return present.error().text + " | " + text.error().text;
  });
  const std::string denied = "Permission denied (os error 13) (path: " + file.string() + ")";
  EXPECT_EQ(outcome, denied + " | " + denied);
}

}  // namespace
}  // namespace velk::common
