#include "daemon/foundation/descriptor_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

class DescriptorPaths : public ::testing::Test {
 protected:
  DescriptorPaths() : root_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    dir_.write("a/b/file", "x");
    dir_.write("outside/file", "y");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "a/link");
    fs::create_symlink(dir_ / "outside/file", dir_ / "a/b/file-link");
  }
  fs::path real(const Result<FileDescriptor>& fd) {
    EXPECT_TRUE(fd.has_value());
    auto path = descriptor_real_path(fd->get());
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
  }
  TempDir dir_;
  FileDescriptor root_;
};

TEST_F(DescriptorPaths, ANameIsOpenedWithoutFollowingALink) {
  EXPECT_EQ(real(open_name_below(root_.get(), "a", O_RDONLY | O_DIRECTORY)), fs::canonical(dir_ / "a"));
  const auto link = open_name_below(root_.get(), "a/link", O_RDONLY);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error_number(), ELOOP);
}

TEST_F(DescriptorPaths, AWalkGoesOneComponentAtATimeAndNeverThroughALink) {
  EXPECT_EQ(real(open_path_below(root_.get(), "a/b/file", O_RDONLY)), fs::canonical(dir_ / "a/b/file"));
  EXPECT_EQ(real(open_path_below(root_.get(), "a//./b/", O_RDONLY)), fs::canonical(dir_ / "a/b"));
  EXPECT_EQ(real(open_path_below(root_.get(), "", O_RDONLY)), fs::canonical(dir_.path()));
  const std::pair<fs::path, int> refused[] = {
      {"a/link/file", ENOTDIR},   // a link in the middle is not a folder to a walk that does not follow it
      {"a/b/file-link", ELOOP},   // nor is the last one followed
      {"a/../outside/file", EINVAL},
      {dir_ / "a", EINVAL},
      {"a/missing", ENOENT},
  };
  for (const auto& [path, error] : refused) {
    const auto walked = open_path_below(root_.get(), path, O_RDONLY);
    ASSERT_FALSE(walked) << path;
    EXPECT_EQ(walked.error().error_number(), error) << path;
  }
}

TEST_F(DescriptorPaths, TheRealPathFollowsTheOpenedObjectNotItsName) {
  auto fd = open_path_below(root_.get(), "a/b", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  fs::rename(dir_ / "a/b", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "a/b");
  EXPECT_EQ(descriptor_real_path(fd->get()).value_or(""), fs::canonical(dir_ / "moved"));
  const auto closed = descriptor_real_path(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().error_number(), ENOENT);
}

}  // namespace
}  // namespace velk::daemon::foundation

namespace velk::daemon::foundation {
namespace {

// A link is followed only in a folder that nobody but root can change; one planted in a folder
// that others may write (an agent account's) is refused, also at the end of the path.
TEST(FolderRefusingPlantedLinks, FollowsOnlyLinksThatOnlyRootCouldHavePlaced) {
  TempDir dir;
  dir.write("target/inside/file", "x");
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(0777));
  fs::create_directory_symlink(dir / "target", dir / "shared/planted");
  fs::create_directory_symlink("../target/inside", dir / "shared/relative");

  for (const fs::path planted : {"shared/planted", "shared/planted/inside", "shared/relative"}) {
    auto opened = open_folder_refusing_planted_links(dir / planted, false);
    ASSERT_FALSE(opened) << planted;
    EXPECT_TRUE(opened.error().link);
    EXPECT_EQ(opened.error().to_error().to_string(),
              "refusing to follow the symbolic link at " + (dir / planted.begin()->string() / *std::next(planted.begin())).string());
  }
  // Made on the way when asked, never through a link.
  auto made = open_folder_refusing_planted_links(dir / "shared/new/deeper", true);
  ASSERT_TRUE(made) << made.error().to_error().to_string();
  EXPECT_EQ(descriptor_real_path(made->get()).value(), fs::canonical(dir / "shared/new/deeper"));
  ASSERT_FALSE(open_folder_refusing_planted_links(dir / "shared/planted/made", true));
  EXPECT_FALSE(fs::exists(dir / "target/made"));

  if (::geteuid() != 0) GTEST_SKIP() << "a folder only root can change needs root";
  // The temp folder is root's and closed to others: links there were put by root.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory_symlink("target/inside", dir / "own-relative");
  fs::create_directory_symlink(dir / "target", dir / "own-absolute");
  EXPECT_EQ(descriptor_real_path(open_folder_refusing_planted_links(dir / "own-relative", false)->get()).value(),
            fs::canonical(dir / "target/inside"));
  EXPECT_EQ(descriptor_real_path(open_folder_refusing_planted_links(dir / "own-absolute/inside", false)->get()).value(),
            fs::canonical(dir / "target/inside"));
}

}  // namespace
}  // namespace velk::daemon::foundation
