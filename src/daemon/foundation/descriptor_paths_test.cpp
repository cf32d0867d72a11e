#include "daemon/foundation/descriptor_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "testing/refused_openat2.h"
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

// openat2 refused the ways a kernel or sandbox refuses it reads as ENOSYS (EAGAIN where only
// cached steps may be taken), and the open without crossing a mount then opens plainly; an error of
// another kind reads as itself. Where openat2 works, its own EINVAL is never taken for a refusal.
TEST_F(DescriptorPaths, ARefusedOpenat2IsToldFromTheOpensOwnFailure) {
  struct stat top {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &top), 0);
  for (const int refused : {EPERM, EINVAL, E2BIG, ENOSYS, EIO}) {
    SCOPED_TRACE("errno " + std::to_string(refused));
    const int expected = refused == EIO ? EIO : ENOSYS;
    const int code = velk::testing::run_with_openat2_refused(refused, [&] {
      if (open_resolved(AT_FDCWD, dir_.path().c_str(), O_PATH, 0) || errno != expected) return 1;
      const FileDescriptor cached = open_resolved(AT_FDCWD, dir_.path().c_str(), O_PATH, 0, LookupMode::CachedOnly);
      if (cached || errno != (refused == EIO ? EIO : EAGAIN)) return 2;
      const FileDescriptor folder = open_on_same_mount(root_.get(), "a", O_RDONLY | O_DIRECTORY, top.st_dev);
      if (static_cast<bool>(folder) != (refused != EIO) || (!folder && errno != EIO)) return 3;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
  EXPECT_FALSE(open_resolved(AT_FDCWD, dir_.path().c_str(), O_PATH, std::uint64_t{1} << 40));
  EXPECT_EQ(errno, EINVAL);
}

// Without openat2, what a plain open reached is asked whether it is a mount's root (statx). Where
// statx is refused the device alone tells; any other failure of it fails the open, never read as
// "not mounted".
TEST_F(DescriptorPaths, WithoutOpenat2AFailingStatxFailsTheOpenUnlessItIsRefused) {
  struct stat top {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &top), 0);
  for (const int error : {EPERM, ENOSYS, EINVAL, EIO}) {
    SCOPED_TRACE("statx errno " + std::to_string(error));
    const int code = velk::testing::run_with_openat2_refused(ENOSYS, [&] {
      if (!velk::testing::refuse_syscall(SYS_statx, error)) return 120;
      const FileDescriptor folder = open_on_same_mount(root_.get(), "a", O_PATH | O_DIRECTORY, top.st_dev);
      if (error == EIO) return !folder && errno == EIO ? 0 : 1;
      return folder ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
  }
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
