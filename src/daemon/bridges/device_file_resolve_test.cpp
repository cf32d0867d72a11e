#include "daemon/bridges/device_file_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

class DeviceFileResolveTest : public ::testing::Test {
 protected:
  fs::path home() const { return system_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data"; }
  uid_t owner(const fs::path& path) const {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
  }

  TempDir system_{"velk-files-root"};
  TempDir outside_{"velk-files-outside"};
  foundation::ScopedSystemRoot root_{system_.path()};
  DeviceFileScope scope_;
};

TEST_F(DeviceFileResolveTest, TheHomeRootIsMadeWithItsTreeAndStaysTheSame) {
  auto first = ensure_ondrel_home_root();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, fs::canonical(home()));
  EXPECT_TRUE(fs::is_directory(home() / ".velk_data/Projects"));
  EXPECT_TRUE(fs::is_directory(home() / ".velk_data/Sessions"));
  system_.write("var/lib/velk-ondrel/setup/runtime/ondrel/data/.velk_data/Projects/keep", "x");
  auto second = ensure_ondrel_home_root();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testing::read_file(home() / ".velk_data/Projects/keep"), "x");
}

TEST_F(DeviceFileResolveTest, TheTreeGetsTheRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  fs::create_directories(home() / ".velk_data/Projects");
  ASSERT_EQ(::chown(home().c_str(), 1000, 1001), 0);
  ASSERT_TRUE(ensure_ondrel_home_root());
  for (const char* below : {".velk_data", ".velk_data/Projects", ".velk_data/Sessions"}) {
    EXPECT_EQ(owner(home() / below), 1000u) << below;
  }
}

TEST_F(DeviceFileResolveTest, ALinkInTheTreeThatLeavesTheRootIsRefusedAndNothingIsMadeThere) {
  for (const char* planted : {".velk_data", ".velk_data/Projects", ".velk_data/Sessions"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(home());
    fs::create_directories(home() / planted);
    fs::remove(home() / planted);
    fs::create_directory_symlink(outside_.path(), home() / planted);
    auto root = ensure_ondrel_home_root();
    EXPECT_EQ(error_of(root), "resolved path escapes the Ondrel Home root");
    EXPECT_TRUE(fs::is_empty(outside_.path()));
    EXPECT_EQ(owner(outside_.path()), ::geteuid());
    EXPECT_TRUE(fs::is_symlink(home() / planted));
  }
}

TEST_F(DeviceFileResolveTest, ALinkInTheTreeThatStaysInsideIsFollowed) {
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink("elsewhere", home() / ".velk_data");
  ASSERT_TRUE(ensure_ondrel_home_root());
  EXPECT_TRUE(fs::is_directory(home() / "elsewhere/Projects"));
}

TEST_F(DeviceFileResolveTest, FullFilesystemRootAndVirtualTrees) {
  auto root = resolve_existing_device_file_path(scope_, "full", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->real_path, "/");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "full", "/")), "a file or directory name is required");
  EXPECT_EQ(error_of(resolve_device_file_path_for_delete(scope_, "full", "//")),
            "refusing to delete a file-manager root");
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "full", "/proc/1/status")),
            "refusing to manage restricted virtual filesystem path '/proc'");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "full", "/dev/x")),
            "refusing to manage restricted virtual filesystem path '/dev'");
  fs::create_directory_symlink("/sys", outside_ / "to-sys");
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "full", (outside_ / "to-sys/kernel").string())),
            "refusing to manage restricted virtual filesystem path '/sys'");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "full", (outside_ / "to-sys/x").string())),
            "refusing to manage restricted virtual filesystem path '/sys'");
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "full", "/device")),
            "I/O error: No such file or directory (os error 2)");
}

TEST_F(DeviceFileResolveTest, ALinkToTheOutsideInTheHome) {
  ASSERT_TRUE(ensure_ondrel_home_root());
  fs::create_symlink("/etc", home() / "etc-link");
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "ondrel", "etc-link")),
            "resolved path escapes the Ondrel Home root");
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "ondrel", "etc-link/hosts")),
            "resolved path escapes the Ondrel Home root");
  auto for_delete = resolve_device_file_path_for_delete(scope_, "ondrel", "etc-link");
  ASSERT_TRUE(for_delete) << for_delete.error().to_string();
  EXPECT_EQ(for_delete->path(), fs::canonical(home()) / "etc-link");
  const auto overwrite = reject_unsafe_existing_write_target(DeviceFileMode::Ondrel, *for_delete);
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(overwrite.error().to_string(), "refusing to overwrite a symbolic link");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "ondrel", "etc-link/x")),
            "resolved path escapes the Ondrel Home root");
}

TEST_F(DeviceFileResolveTest, MissingParentsAndTargets) {
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "ondrel", "no/such/file")),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home() / "no"));
  EXPECT_EQ(error_of(resolve_device_file_path_for_delete(scope_, "ondrel", "missing")),
            "I/O error: No such file or directory (os error 2)");
  auto fresh = resolve_new_device_file_path(scope_, "ondrel", ".velk_data/Projects/new.txt");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->name, "new.txt");
  EXPECT_EQ(fresh->parent.real_path, fs::canonical(home() / ".velk_data/Projects"));
  EXPECT_FALSE(fs::exists(home() / ".velk_data/Projects/new.txt"));
}

TEST_F(DeviceFileResolveTest, SyntaxIsCheckedBeforeTheDisk) {
  // The home root is not made for a request that fails on its mode or path.
  EXPECT_EQ(error_of(resolve_existing_device_file_path(scope_, "Full", "x")), "unsupported file access mode 'Full'");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "ondrel", "a/../b")),
            "file paths cannot contain traversal segments");
  EXPECT_EQ(error_of(resolve_new_device_file_path(scope_, "ondrel", "")), "a file or directory name is required");
  EXPECT_FALSE(fs::exists(home()));
}

}  // namespace
}  // namespace velk::daemon::bridges
