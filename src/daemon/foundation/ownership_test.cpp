#include "daemon/foundation/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    root_ = dir_.mkdir("home");
    ASSERT_EQ(::chown(root_.c_str(), 1000, 1000), 0);
  }
  TempDir dir_;
  fs::path root_;
};

TEST_F(OwnershipTest, GivesThePathTheRootsOwnerAndGroupAndKeepsItsMode) {
  const fs::path made = dir_.mkdir("home/new-folder");
  ::chmod(made.c_str(), 0710);
  ASSERT_TRUE(sync_path_owner_with_root(root_, made));
  const auto info = lstat_of(made);
  EXPECT_EQ(info.st_uid, 1000u);
  EXPECT_EQ(info.st_gid, 1000u);
  EXPECT_EQ(info.st_mode & 07777, 0710u);
}

TEST_F(OwnershipTest, ReferenceLinkIsFollowed) {
  fs::create_directory_symlink(root_, dir_ / "home-link");
  const fs::path file = dir_.write("file", "x");
  ASSERT_TRUE(sync_path_owner_with_root(dir_ / "home-link", file));
  EXPECT_EQ(lstat_of(file).st_uid, 1000u);
}

TEST_F(OwnershipTest, PlantedLinkIsReownedItselfNeverItsTarget) {
  const fs::path secret = dir_.write("secret", "root only");
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
  fs::create_symlink(secret, root_ / "planted");
  ASSERT_TRUE(sync_path_owner_with_root(root_, root_ / "planted"));
  EXPECT_EQ(lstat_of(root_ / "planted").st_uid, 1000u);
  EXPECT_EQ(lstat_of(secret).st_uid, 0u);
  EXPECT_EQ(lstat_of(secret).st_gid, 0u);
}

TEST_F(OwnershipTest, ThroughDescriptorsTheEntryItselfIsReowned) {
  const fs::path folder = dir_.mkdir("home/folder");
  dir_.write("outside/secret", "x");
  fs::create_symlink(dir_ / "outside/secret", dir_ / "home/link");
  const int root_fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  ASSERT_TRUE(sync_path_owner_with_root_at(root_fd, root_fd, "folder"));
  ASSERT_TRUE(sync_path_owner_with_root_at(root_fd, root_fd, "link"));
  EXPECT_EQ(lstat_of(folder).st_uid, 1000u);
  EXPECT_EQ(lstat_of(dir_ / "home/link").st_uid, 1000u);
  EXPECT_EQ(lstat_of(dir_ / "outside/secret").st_uid, 0u);
  const auto missing = sync_path_owner_with_root_at(root_fd, root_fd, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DaemonError::Kind::Io);
  ::close(root_fd);
}

TEST(SyncPathOwnerWithRoot, Failures) {
  TempDir dir;
  const auto missing_root = sync_path_owner_with_root(dir / "missing", dir.path());
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error().to_string(), "I/O error: No such file or directory (os error 2)");

  const auto nul = sync_path_owner_with_root(dir.path(), fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), DaemonError::Kind::Message);
  EXPECT_EQ(nul.error().to_string(), "path contains a NUL byte and cannot be re-owned");

  const auto missing_path = sync_path_owner_with_root(dir.path(), dir / "missing");
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().kind(), DaemonError::Kind::Io);
}

}  // namespace
}  // namespace velk::daemon::foundation
