// Copying a tree (modes kept, links copied as links, never written through) and replacing one whole
// by a tree built beside it.
#include "daemon/foundation/directory_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::read_file;

TEST(CopyDirectoryTree, CopiesFilesFoldersModesAndLinksAsLinks) {
  TempDir dir;
  const fs::path source = dir.mkdir("src");
  dir.write("src/index.html", "<html>");
  dir.write("src/assets/app.js", "js");
  dir.write("src/run.sh", "#!/bin/sh");
  ::chmod((source / "run.sh").c_str(), 0750);
  ::chmod((source / "assets").c_str(), 0700);
  ::chmod(source.c_str(), 0751);
  fs::create_symlink("index.html", source / "alias.html");
  fs::create_symlink("assets", source / "assets-link");
  fs::create_symlink("/nonexistent/target", source / "dangling");

  ASSERT_TRUE(copy_directory_tree(source, dir / "out/copy"));

  const fs::path copy = dir / "out/copy";
  EXPECT_EQ(read_file(copy / "index.html"), "<html>");
  EXPECT_EQ(read_file(copy / "assets/app.js"), "js");
  EXPECT_EQ(velk::testing::link_mode(copy), 0751u);
  EXPECT_EQ(velk::testing::link_mode(copy / "assets"), 0700u);
  EXPECT_EQ(velk::testing::link_mode(copy / "run.sh"), 0750u);
  ASSERT_TRUE(fs::is_symlink(copy / "alias.html"));
  EXPECT_EQ(fs::read_symlink(copy / "alias.html"), "index.html");
  ASSERT_TRUE(fs::is_symlink(copy / "assets-link"));
  EXPECT_EQ(fs::read_symlink(copy / "assets-link"), "assets");
  ASSERT_TRUE(fs::is_symlink(copy / "dangling"));
  EXPECT_EQ(fs::read_symlink(copy / "dangling"), "/nonexistent/target");
}

TEST(CopyDirectoryTree, OverwritesFilesKeepsExtrasAndNeverWritesThroughLinks) {
  TempDir dir;
  dir.write("src/page.html", "new page");
  dir.write("src/sub/inner.txt", "new inner");
  dir.write("dst/page.html", "old page that is longer");
  dir.write("dst/extra.txt", "extra");
  // Links planted where the copy writes: they must be replaced, their targets left alone.
  dir.write("victim/file", "victim");
  dir.mkdir("victim/dir");
  fs::create_directories(dir / "dst");
  fs::remove(dir / "dst/page.html");
  fs::create_symlink(dir / "victim/file", dir / "dst/page.html");
  fs::create_directory_symlink(dir / "victim/dir", dir / "dst/sub");

  ASSERT_TRUE(copy_directory_tree(dir / "src", dir / "dst"));

  EXPECT_FALSE(fs::is_symlink(dir / "dst/page.html"));
  EXPECT_EQ(read_file(dir / "dst/page.html"), "new page");
  EXPECT_FALSE(fs::is_symlink(dir / "dst/sub"));
  EXPECT_EQ(read_file(dir / "dst/sub/inner.txt"), "new inner");
  EXPECT_EQ(read_file(dir / "dst/extra.txt"), "extra");
  EXPECT_EQ(read_file(dir / "victim/file"), "victim");
  EXPECT_FALSE(fs::exists(dir / "victim/dir/inner.txt"));
}

TEST(CopyDirectoryTree, ExistingFileIsTruncatedAndRewritten) {
  TempDir dir;
  dir.write("src/f", "ab");
  dir.write("dst/f", "a much longer old text");
  ASSERT_TRUE(copy_directory_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst/f"), "ab");
}

TEST(CopyDirectoryTree, Failures) {
  TempDir dir;
  const auto missing = copy_directory_tree(dir / "missing", dir / "dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");

  dir.write("src/sub/file", "x");
  dir.write("dst/sub", "a file where a folder goes");
  const auto blocked = copy_directory_tree(dir / "src", dir / "dst");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), DaemonError::Kind::Io);

  dir.mkdir("fifo-src");
  ASSERT_EQ(::mkfifo((dir / "fifo-src/pipe").c_str(), 0600), 0);
  const auto special = copy_directory_tree(dir / "fifo-src", dir / "fifo-dst");
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().kind(), DaemonError::Kind::Io);
}

// The tree is built beside the target and swapped in: a stale leftover beside it goes first, a
// link at the target is replaced (its target untouched), a missing target is simply made, a
// failed build changes nothing and leaves nothing, and a file at the target is refused.
TEST(ReplaceDirectoryTree, SwapsInAFreshTreeAndLeavesNothingBeside) {
  TempDir dir;
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "www")) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  const auto fill = [](std::string text) {
    return [text](const fs::path& staged) -> Status {
      fs::create_directories(staged / "sub");
      velk::testing::write_file(staged / "sub/file", text);
      return {};
    };
  };
  dir.write("www/ui/old", "old");
  dir.write("www/.ui.velk-new/stale", "from an interrupted run");
  ASSERT_TRUE(replace_directory_tree(dir / "www/ui", fill("one")));
  EXPECT_EQ(read_file(dir / "www/ui/sub/file"), "one");
  EXPECT_FALSE(fs::exists(dir / "www/ui/old"));
  EXPECT_EQ(entries(), std::vector<std::string>{"ui"});

  const auto failed = replace_directory_tree(dir / "www/ui", [](const fs::path& staged) -> Status {
    fs::create_directories(staged);
    return fail(DaemonError::io(ENOSPC));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(dir / "www/ui/sub/file"), "one");
  EXPECT_EQ(entries(), std::vector<std::string>{"ui"});

  dir.write("elsewhere/keep", "keep");
  fs::create_directory_symlink(dir / "elsewhere", dir / "www/linked");
  ASSERT_TRUE(replace_directory_tree(dir / "www/linked", fill("two")));
  EXPECT_FALSE(fs::is_symlink(dir / "www/linked"));
  EXPECT_EQ(read_file(dir / "www/linked/sub/file"), "two");
  EXPECT_EQ(read_file(dir / "elsewhere/keep"), "keep");

  ASSERT_TRUE(replace_directory_tree(dir / "www/new", fill("three")));
  EXPECT_EQ(read_file(dir / "www/new/sub/file"), "three");

  dir.write("www/plain", "a file");
  const auto refused = replace_directory_tree(dir / "www/plain", fill("four"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), DaemonError::io(ENOTDIR).to_string());
  EXPECT_EQ(read_file(dir / "www/plain"), "a file");
  EXPECT_EQ(entries(), (std::vector<std::string>{"linked", "new", "plain", "ui"}));
}

}  // namespace
}  // namespace velk::daemon::foundation
