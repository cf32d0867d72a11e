// Removing a tree: a folder with all it holds but never what a link in it points to, a chain of
// folders deeper than the open-file limit, a wide tree at no call a file beside its removal, and a
// folder moved out of the tree while the walk is below it.
#include "daemon/foundation/directory_tree.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>

#include "daemon/foundation/directory_tree_test_support.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/readiness_ring.h"
#include "testing/file_tree.h"
#include "testing/private_tmp.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using test::kRemovers;
using velk::testing::TempDir;
using velk::testing::read_file;

// Every test of this program runs with a tmpfs of its own as its temporary folder, in a mount
// namespace of its own: a removal that went wrong reaches no file of the host.
TEST(RemovalTests, RunOnATmpfsOfTheirOwn) { EXPECT_EQ(velk::testing::private_tmp_failure(velk::testing::temp_root()), ""); }

TEST(RemoveDirIfExists, Cases) {
  TempDir dir;
  dir.write("tree/a/b/file", "x");
  dir.write("outside/keep", "x");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  dir.write("plain", "x");

  EXPECT_TRUE(remove_dir_if_exists(dir / "missing"));
  ASSERT_TRUE(remove_dir_if_exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));

  ASSERT_TRUE(remove_dir_if_exists(dir / "link"));  // the link goes, its target stays
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));

  const auto on_file = remove_dir_if_exists(dir / "plain");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind(), DaemonError::Kind::Io);
  EXPECT_EQ(on_file.error().to_string(), "I/O error: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "plain"));

  // A path through a link and back up names the link target's parent, not the folder it reads as.
  dir.write("outside/deeper/keep", "x");
  fs::create_directory_symlink(dir / "outside/deeper", dir / "down");
  dir.write("stays/keep", "x");
  EXPECT_FALSE(remove_dir_if_exists(dir / "stays/../down/.."));
  EXPECT_TRUE(fs::exists(dir / "outside/deeper/keep"));
  EXPECT_TRUE(fs::exists(dir / "stays/keep"));
  dir.write("dotted/a", "x");
  ASSERT_TRUE(remove_dir_if_exists(dir / "dotted/./"));
  EXPECT_FALSE(fs::exists(dir / "dotted"));
}

class RemoveTreeAt : public ::testing::Test {
 protected:
  RemoveTreeAt() : parent_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  TempDir dir_;
  FileDescriptor parent_;
};

TEST_F(RemoveTreeAt, RemovesAFolderWithEverythingButNeverWhatALinkInsidePointsTo) {
  dir_.write("outside/keep", "x");
  dir_.write("tree/a/b/file", "x");
  dir_.write("tree/top", "x");
  ASSERT_EQ(::mkfifo((dir_ / "tree/a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/a/to-outside");
  fs::create_symlink(dir_ / "outside/keep", dir_ / "tree/to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "tree/dangling");

  ASSERT_TRUE(remove_tree_at(parent_.get(), "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_EQ(read_file(dir_ / "outside/keep"), "x");
}

TEST_F(RemoveTreeAt, ALinkOrFileIsOneEntry) {
  dir_.write("outside/keep", "x");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "link");
  dir_.write("plain", "x");
  ASSERT_TRUE(remove_tree_at(parent_.get(), "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read_file(dir_ / "outside/keep"), "x");
  ASSERT_TRUE(remove_tree_at(parent_.get(), "plain"));
  EXPECT_FALSE(fs::exists(dir_ / "plain"));

  const auto missing = remove_tree_at(parent_.get(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

// A chain of folders far deeper than the open-file limit is removed by either entry point: the
// removal holds the same few descriptors at any depth.
TEST(RemoveDeepTree, AChainDeeperThanTheOpenFileLimitIsRemoved) {
  for (const auto& c : kRemovers) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    velk::testing::make_folder_chain(dir / "tree", 2000);
    dir.write("tree/beside", "x");
    rlimit usual {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
    const rlimit few{64, usual.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const auto removed = c.remove(dir.path());
    ::setrlimit(RLIMIT_NOFILE, &usual);
    EXPECT_TRUE(removed) << removed.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  }
}

// A chain of 2,000 folders is removed without the kernel building each folder's whole path
// (readlink of /proc/self/fd), which would cost the chain its depth squared.
TEST(RemoveDeepTree, AChainIsRemovedWithoutReadingEveryFolderPath) {
  TempDir dir;
  velk::testing::make_folder_chain(dir / "tree", 2000);
  std::size_t readlinks = 0;
  const int code = velk::testing::run_pausing_after_syscalls(
      [&] { return remove_dir_if_exists(dir / "tree") ? 0 : 1; }, {SYS_readlink, SYS_readlinkat}, [&] { ++readlinks; });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_LE(readlinks, 100u);
}

// A wide tree is removed with no call per file beside the file's removal: whether a folder on the
// way moved is told by the watches with no call while nothing moves. Counted: the calls a walk
// makes, by kind, besides the removals.
TEST(RemoveWideTree, AFileCostsItsRemovalAlone) {
  {
    const FileDescriptor queue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!queue || !ReadinessRing(queue.get()).available()) GTEST_SKIP() << "no inotify or io_uring here";
  }
  TempDir dir;
  constexpr std::size_t kFolders = 4;
  constexpr std::size_t kFilesEach = 1000;
  velk::testing::make_wide_tree(dir / "tree", kFolders, kFilesEach);
  std::size_t removals = 0;
  std::map<long, std::size_t> others;
  const int code = velk::testing::run_editing_syscall_returns(
      [&] { return remove_dir_if_exists(dir / "tree") ? 0 : 1; },
      {SYS_unlinkat, SYS_read, SYS_readlink, SYS_ioctl, SYS_poll, SYS_ppoll, SYS_newfstatat, SYS_fstat, SYS_statx,
       SYS_openat, SYS_openat2, SYS_lseek, SYS_getdents64, SYS_close, SYS_io_uring_enter},
      [&](const velk::testing::SyscallReturn& call) { ++(call.number == SYS_unlinkat ? removals : others[call.number]); });
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(removals, kFolders * kFilesEach + kFolders + 1);
  std::size_t other_calls = 0;
  std::string by_kind;
  for (const auto& [number, count] : others) {
    other_calls += count;
    by_kind += " " + std::to_string(number) + ":" + std::to_string(count);
  }
  // A few for each folder and for the start of the walk, none for each file.
  EXPECT_LE(other_calls, kFolders * kFilesEach / 8) << "calls by number:" << by_kind;
}

// A folder moved out of the tree while the removal is inside a folder below it: the walk back up
// never enters the folder it was moved to, whose other entries stay. Beside the moved folder are
// more folders than one scan notes, with namesakes outside: a walk that took the outside folder
// for the one it left would go on into them, or list it again.
TEST(RemoveDeepTree, AFolderMovedAwayMidwayTakesTheWalkNowhereElse) {
  TempDir dir;
  dir.write("outside/keep", "kept");
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(dir / "tree/a" / ("s" + std::to_string(i)));
    if (i < 8) dir.write("outside/s" + std::to_string(i) + "/keep", "kept");
  }
  dir.write("tree/a/b/c/file", "x");
  const fs::path deepest = dir / "tree/a/b/c";
  bool moved = false;
  const int code = velk::testing::run_pausing_after_syscalls(
      [&] {
        velk::testing::write_file(dir / "pid", std::to_string(::getpid()));
        FileDescriptor parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)remove_tree_at(parent.get(), "tree");
        return 0;
      },
      {SYS_openat, SYS_openat2, SYS_getdents64},
      [&] {
        // Once the removal holds the deepest folder open, its parent is moved out of the tree.
        std::error_code ec;
        if (moved || !fs::exists(dir / "pid", ec)) return;
        for (const auto& fd : fs::directory_iterator("/proc/" + read_file(dir / "pid") + "/fd", ec)) {
          if (fs::read_symlink(fd.path(), ec) == deepest) {
            moved = ::rename((dir / "tree/a/b").c_str(), (dir / "outside/b").c_str()) == 0;
            return;
          }
        }
      });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_file(dir / "outside/keep"), "kept");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(dir / ("outside/s" + std::to_string(i)) / "keep"), "kept");
}

}  // namespace
}  // namespace velk::daemon::foundation
