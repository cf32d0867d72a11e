#include "daemon/foundation/directory_tree.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/readiness_ring.h"
#include "testing/descriptor_watch.h"
#include "testing/file_tree.h"
#include "testing/private_tmp.h"
#include "testing/refused_openat2.h"
#include "testing/scoped_mount.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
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

// The entry points of a tree removal, from the folder that holds "tree".
struct Remover {
  const char* name;
  std::function<Status(const fs::path& dir)> remove;
};
const std::vector<Remover> kRemovers = {
    {"remove_tree_at",
     [](const fs::path& dir) {
       FileDescriptor parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       return remove_tree_at(parent.get(), "tree");
     }},
    {"remove_dir_if_exists", [](const fs::path& dir) { return remove_dir_if_exists(dir / "tree"); }},
};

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

// What a removal must leave of a tree with file systems mounted in it: the mount points and the
// folders above them, nothing else.
void expect_only_mounts_left(const fs::path& tree, const std::vector<fs::path>& mounts) {
  const auto holds_mount = [&](const fs::path& path) {
    return std::ranges::any_of(mounts, [&](const fs::path& m) { return std::ranges::mismatch(path, m).in1 == path.end(); });
  };
  ASSERT_TRUE(holds_mount(tree)) << "the tree itself is gone";
  if (std::ranges::find(mounts, tree) != mounts.end()) return;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (std::ranges::find(mounts, it->path()) != mounts.end()) {
      it.disable_recursion_pending();
      continue;
    }
    EXPECT_TRUE(holds_mount(it->path())) << it->path() << " should have been removed";
  }
}

// A file system mounted inside a tree (a data disk bind-mounted into a project) is never entered by
// a removal, whichever way it is started: it keeps all it holds, its mount point and the folders
// above it stay, everything else goes, and the failure names a mount it left.
TEST(RemoveTreeAcrossMounts, MountedFileSystemsAreLeftWholeAndNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> mounts;  // folders of a tmpfs each, below the temp folder
    std::string bound_file;           // a file of the tree with another file bind-mounted on it
    std::size_t wide = 0;             // folders made beside the first mount
  };
  const std::vector<Case> cases = {
      {"a tmpfs in the tree", {"tree/data"}, ""},
      {"a tmpfs deep down", {"tree/a/b/deep"}, ""},
      {"a tmpfs on the tree itself", {"tree"}, ""},
      {"a blank, a tab, a line feed and a backslash in its name", {"tree/a b\tc\nd\\040e"}, ""},
      {"two of them", {"tree/x", "tree/y/z"}, ""},
      {"a file bind-mounted on a file", {}, "tree/config/settings.json"},
      {"among more folders than one scan notes", {"tree/wide/s77"}, "", 200},
  };
  for (const auto& c : cases) {
    for (const auto& remover : kRemovers) {
      SCOPED_TRACE(std::string(c.name) + ", " + remover.name);
      TempDir dir;
      dir.write("tree/index.html", "x");
      dir.write("tree/src/app.js", "x");
      dir.write("tree/a/other/file", "x");
      for (std::size_t i = 0; i < c.wide; ++i) dir.mkdir("tree/wide/s" + std::to_string(i) + "/inner");
      std::vector<velk::testing::ScopedMount> mounted;
      std::vector<fs::path> left;
      for (const auto& m : c.mounts) {
        mounted.push_back(velk::testing::ScopedMount::tmpfs(dir / m));
        if (!mounted.back().mounted()) GTEST_SKIP() << "cannot mount here: " << mounted.back().failure();
        for (int i = 0; i < 6; ++i) dir.write(fs::path(m) / (i < 3 ? "" : "sub") / ("file" + std::to_string(i)), "kept");
        left.push_back(dir / m);
      }
      if (!c.bound_file.empty()) {
        dir.write(c.bound_file, "the tree's own");
        dir.write("elsewhere/settings.json", "bound");
        mounted.push_back(velk::testing::ScopedMount::bind(dir / "elsewhere/settings.json", dir / c.bound_file));
        if (!mounted.back().mounted()) GTEST_SKIP() << "cannot mount here: " << mounted.back().failure();
        left.push_back(dir / c.bound_file);
      }
      const auto removed = remover.remove(dir.path());
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().kind(), DaemonError::Kind::Io);
      const fs::path real = fs::canonical(dir.path());
      const std::string shown = removed.error().to_string();
      EXPECT_TRUE(std::ranges::any_of(left, [&](const fs::path& m) {
        return shown == "I/O error: the file system mounted at " + (real / fs::relative(m, dir.path())).string() +
                            " was left in place" +
                            (left.size() > 1 ? " (" + std::to_string(left.size()) + " mounts in all)" : "");
      })) << shown;
      for (const auto& m : c.mounts) {
        for (int i = 0; i < 6; ++i) {
          EXPECT_EQ(read_file(dir / m / (i < 3 ? "" : "sub") / ("file" + std::to_string(i))), "kept") << m;
        }
      }
      if (!c.bound_file.empty()) {
        EXPECT_EQ(read_file(dir / c.bound_file), "bound");
      }
      expect_only_mounts_left(dir / "tree", left);
    }
  }
}

// File systems mounted in the tree after the removal read the mount table are left whole too: each
// folder is opened without crossing a mount point, and a file that cannot be removed for what is
// mounted on it stays.
TEST(RemoveTreeAcrossMounts, MountsMadeDuringTheRemovalAreLeftWhole) {
  TempDir dir;
  dir.write("tree/index.html", "x");
  dir.mkdir("tree/late");
  dir.write("tree/late-file", "the tree's own");
  dir.write("elsewhere/file", "bound");
  std::vector<velk::testing::ScopedMount> late;
  const int code = velk::testing::run_pausing_after_syscalls(
      [&] {
        const auto removed = remove_dir_if_exists(dir / "tree");
        return !removed && removed.error().to_string().ends_with(" was left in place (2 mounts in all)") ? 0 : 1;
      },
      {SYS_openat2},
      [&] {
        // The table is read before the first folder is opened.
        if (!late.empty()) return;
        late.push_back(velk::testing::ScopedMount::tmpfs(dir / "tree/late"));
        late.push_back(velk::testing::ScopedMount::bind(dir / "elsewhere/file", dir / "tree/late-file"));
        if (!late[0].mounted()) return;
        for (int i = 0; i < 6; ++i) dir.write("tree/late/file" + std::to_string(i), "kept");
      });
  ASSERT_FALSE(late.empty());
  for (const auto& m : late) {
    if (!m.mounted()) GTEST_SKIP() << "cannot mount here: " << m.failure();
  }
  EXPECT_EQ(code, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(read_file(dir / ("tree/late/file" + std::to_string(i))), "kept");
  EXPECT_EQ(read_file(dir / "tree/late-file"), "bound");
  expect_only_mounts_left(dir / "tree", {dir / "tree/late", dir / "tree/late-file"});
}

// Without openat2 and statx (refused either way) each folder is opened plainly and one on another
// device counts as mounted; a folder bind-mounted from the same file system (the same device) is
// known from the mount table alone, and is left whole as well, the top of the removal included.
TEST(RemoveTreeAcrossMounts, WithoutOpenat2TheMountTableKeepsTheWalkOut) {
  struct Case {
    const char* name;
    const char* bound;   // where "elsewhere" is bind-mounted, below the temp folder
    const char* memory;  // where a tmpfs is mounted, or null
    const char* shown;   // how the failure ends
  };
  const Case cases[] = {
      {"a bound folder and a tmpfs in the tree", "tree/bound", "tree/memory", " was left in place (2 mounts in all)"},
      {"a folder bound on the tree itself", "tree", nullptr, "/tree was left in place"},
  };
  for (const auto& c : cases) {
    for (const int error : {ENOSYS, EPERM}) {
      for (const auto& remover : kRemovers) {
        SCOPED_TRACE(std::string(c.name) + ", " + remover.name + ", errno " + std::to_string(error));
        TempDir dir;
        dir.write("tree/index.html", "x");
        dir.mkdir(c.bound);
        for (int i = 0; i < 6; ++i) dir.write("elsewhere/file" + std::to_string(i), "kept");
        auto bound = velk::testing::ScopedMount::bind(dir / "elsewhere", dir / c.bound);
        if (!bound.mounted()) GTEST_SKIP() << "cannot mount here: " << bound.failure();
        std::vector<fs::path> left{dir / c.bound};
        std::optional<velk::testing::ScopedMount> memory;
        if (c.memory != nullptr) {
          memory.emplace(velk::testing::ScopedMount::tmpfs(dir / c.memory));
          if (!memory->mounted()) GTEST_SKIP() << "cannot mount here: " << memory->failure();
          for (int i = 0; i < 6; ++i) dir.write(fs::path(c.memory) / ("file" + std::to_string(i)), "kept");
          left.push_back(dir / c.memory);
        }
        const int code = velk::testing::run_with_openat2_refused(error, [&] {
          if (!velk::testing::refuse_syscall(SYS_statx, error)) return 120;
          const auto removed = remover.remove(dir.path());
          return !removed && removed.error().to_string().ends_with(c.shown) ? 0 : 1;
        });
        EXPECT_EQ(code, 0);
        for (int i = 0; i < 6; ++i) {
          EXPECT_EQ(read_file(dir / ("elsewhere/file" + std::to_string(i))), "kept");
          if (c.memory != nullptr) {
            EXPECT_EQ(read_file(dir / c.memory / ("file" + std::to_string(i))), "kept");
          }
        }
        expect_only_mounts_left(dir / "tree", left);
      }
    }
  }
}

// The tree the tests below remove while they change it: folders beside the walk, and below
// "tree/a/b" the folder the walk is paused in ("c") and ones it has not reached yet.
void write_walked_tree(const TempDir& dir) {
  dir.write("tree/index.html", "x");
  for (int i = 0; i < 8; ++i) dir.write("tree/s" + std::to_string(i) + "/inner/file", "x");
  dir.write("tree/a/b/c/d/file", "x");
  dir.write("tree/a/b/c/file", "x");
  dir.write("tree/a/b/beside/file", "x");
  dir.write("tree/a/b/late/file", "the tree's own");
}

// Clears the mount root attribute, and its bit of the mask, from the statx answer at `address` in
// the stopped child `pid`, as a kernel before 5.8 answers.
bool forget_mount_root(pid_t pid, std::uint64_t address) {
  for (const std::size_t offset : {offsetof(struct statx, stx_attributes), offsetof(struct statx, stx_attributes_mask)}) {
    std::uint64_t word = 0;
    if (!velk::testing::read_child_word(pid, address + offset, word) ||
        !velk::testing::write_child_word(pid, address + offset, word & ~std::uint64_t{STATX_ATTR_MOUNT_ROOT})) {
      return false;
    }
  }
  return true;
}

// A file system mounted during the removal, once it has read the mount table: on a folder it has
// not reached yet, on the folder it is in, or on a folder above that one; a tmpfs, a folder of the
// same file system bound there, or the folder bound on itself. Each is left whole and named, and the
// rest of the tree still goes, whether openat2 works or is refused (where a folder that is the root
// of a mount, or on another device, counts as mounted). With statx refused as well, or from a
// kernel before 5.8 that does not say which folder is the root of a mount, only the device tells,
// so only the tmpfs is tried then.
TEST(RemoveTreeAcrossMounts, AFileSystemMountedMidwayIsLeftAndTheRestGoes) {
  enum class Kind { Tmpfs, BoundFromElsewhere, BoundOnItself };
  struct Case {
    const char* name;
    const char* held;     // the folder the removal holds open when the file system is mounted
    const char* mounted;  // where it is mounted
    Kind kind;
  };
  const Case cases[] = {
      {"a tmpfs on a folder not reached yet", "tree", "tree/a/b/late", Kind::Tmpfs},
      {"a folder bound on a folder not reached yet", "tree", "tree/a/b/late", Kind::BoundFromElsewhere},
      {"a folder not reached yet bound on itself", "tree", "tree/a/b/late", Kind::BoundOnItself},
      {"a tmpfs on the folder the walk is in", "tree/a/b/c", "tree/a/b/c", Kind::Tmpfs},
      {"a folder bound on the folder the walk is in", "tree/a/b/c", "tree/a/b/c", Kind::BoundFromElsewhere},
      {"a tmpfs on a folder above the walk", "tree/a/b/c", "tree/a", Kind::Tmpfs},
      {"a folder bound on a folder above the walk", "tree/a/b/c", "tree/a", Kind::BoundFromElsewhere},
  };
  struct Refusal {
    int openat2 = 0;  // the errno openat2 is refused with, or 0
    int statx = 0;
    bool statx_without_mount_root = false;  // statx as before Linux 5.8
  };
  const Refusal refusals[] = {{}, {EPERM}, {ENOSYS}, {ENOSYS, EPERM}, {EPERM, 0, true}};
  for (const auto& c : cases) {
    for (const auto& refused : refusals) {
      if ((refused.statx != 0 || refused.statx_without_mount_root) && c.kind != Kind::Tmpfs) continue;
      SCOPED_TRACE(std::string(c.name) + ", openat2 refused with errno " + std::to_string(refused.openat2) +
                   ", statx with " + std::to_string(refused.statx) +
                   (refused.statx_without_mount_root ? ", statx without the mount root attribute" : ""));
      TempDir dir;
      write_walked_tree(dir);
      for (int i = 0; i < 6; ++i) dir.write("elsewhere/file" + std::to_string(i), "kept");
      const fs::path held = dir / c.held;
      std::optional<velk::testing::ScopedMount> mount;
      const int code = velk::testing::run_editing_syscall_returns(
          [&] {
            if (refused.openat2 != 0 && !velk::testing::refuse_openat2(refused.openat2)) return 120;
            if (refused.statx != 0 && !velk::testing::refuse_syscall(SYS_statx, refused.statx)) return 120;
            velk::testing::write_file(dir / "pid", std::to_string(::getpid()));
            const auto removed = remove_dir_if_exists(dir / "tree");
            const std::string expected = "I/O error: the file system mounted at " +
                                         (fs::canonical(dir.path()) / c.mounted).string() + " was left in place";
            return !removed && removed.error().to_string() == expected ? 0 : 1;
          },
          {SYS_openat, SYS_openat2, SYS_statx},
          [&](const velk::testing::SyscallReturn& call) {
            if (call.number == SYS_statx) {
              if (refused.statx_without_mount_root && call.result == 0) {
                ASSERT_TRUE(forget_mount_root(call.pid, call.args[4]));
              }
              return;
            }
            std::error_code ec;
            if (mount || !fs::exists(dir / "pid", ec)) return;
            for (const auto& fd : fs::directory_iterator("/proc/" + read_file(dir / "pid") + "/fd", ec)) {
              if (fs::read_symlink(fd.path(), ec) != held) continue;
              const fs::path at = dir / c.mounted;
              mount.emplace(c.kind == Kind::Tmpfs ? velk::testing::ScopedMount::tmpfs(at)
                                                  : velk::testing::ScopedMount::bind(
                                                        c.kind == Kind::BoundOnItself ? at : dir / "elsewhere", at));
              if (!mount->mounted() || c.kind == Kind::BoundFromElsewhere) return;
              for (int i = 0; i < 6; ++i) dir.write(fs::path(c.mounted) / ("file" + std::to_string(i)), "kept");
              return;
            }
          });
      ASSERT_TRUE(mount) << "the removal never held " << held;
      if (!mount->mounted()) GTEST_SKIP() << "cannot mount here: " << mount->failure();
      EXPECT_EQ(code, 0);
      for (int i = 0; i < 6; ++i) {
        const fs::path file = dir / c.mounted / ("file" + std::to_string(i));
        EXPECT_TRUE(fs::exists(file) && read_file(file) == "kept") << file << " was not kept";
      }
      expect_only_mounts_left(dir / "tree", {dir / c.mounted});
    }
  }
}

// A folder moved while the removal walks: renamed within the tree (beside itself), renamed out of
// it, or swapped for a link to a folder inside or outside the tree; a folder the walk has listed
// but not reached yet, the folder it is in, or the one above that. Whether openat2 works or is
// refused, the moved folder is named, everything of the tree goes (a link as a link), a folder
// moved out of the tree stays where it went with all it held, and nothing outside is touched. A
// folder renamed beside itself with another put in its place is named too, though the way back up
// finds the folder above it where it was.
TEST(RemoveTreeWhileFoldersMove, AMovedFolderIsNamedAndTheRestGoes) {
  enum class Move { WithinTheTree, OutOfTheTree, LinkToAFolderInside, LinkToAFolderOutside, SwappedForAFolder };
  const struct {
    const char* name;
    Move move;
  } moves[] = {
      {"renamed within the tree", Move::WithinTheTree},
      {"renamed out of the tree", Move::OutOfTheTree},
      {"swapped for a link to a folder of the tree", Move::LinkToAFolderInside},
      {"swapped for a link to a folder outside", Move::LinkToAFolderOutside},
      {"renamed beside itself and another folder put in its place", Move::SwappedForAFolder},
  };
  const struct {
    const char* name;
    const char* held;   // the folder the removal holds when the move is made
    const char* moved;  // the folder moved
    bool listed;        // made once the removal has listed `held`, not as soon as it opened it
  } places[] = {
      {"a folder not reached yet", "tree/a/b", "tree/a/b/late", true},
      {"the folder being walked", "tree/a/b/c", "tree/a/b/c", false},
      {"the folder above it", "tree/a/b/c", "tree/a/b", false},
  };
  for (const auto& move : moves) {
    for (const auto& place : places) {
      // A folder put in the place of one not reached yet is walked as the folder there.
      if (move.move == Move::SwappedForAFolder && place.listed) continue;
      for (const int refused : {0, EPERM, ENOSYS}) {
        SCOPED_TRACE(std::string(move.name) + ", " + place.name + ", openat2 refused with errno " +
                     std::to_string(refused));
        TempDir dir;
        dir.write("outside/keep", "kept");
        dir.write("outside/sub/keep", "kept");
        dir.write("away/keep", "kept");
        write_walked_tree(dir);
        dir.write("tree/a/b/late/more/file", "x");
        const fs::path from = dir / place.moved;
        const fs::path beside = from.parent_path() / (from.filename().string() + "-moved");
        const fs::path away = dir / "away" / from.filename();
        std::optional<std::map<std::string, std::string>> outside, away_after_move;
        const auto make_move = [&] {
          switch (move.move) {
            case Move::WithinTheTree:
              fs::rename(from, beside);
              break;
            case Move::OutOfTheTree:
              fs::rename(from, away);
              break;
            case Move::LinkToAFolderInside:
              fs::rename(from, away);
              fs::create_directory_symlink(dir / "tree/s0", from);
              break;
            case Move::LinkToAFolderOutside:
              fs::rename(from, away);
              fs::create_directory_symlink(dir / "outside", from);
              break;
            case Move::SwappedForAFolder:
              fs::rename(from, beside);
              dir.write(fs::relative(from, dir.path()) / "new-file", "x");
              break;
          }
          outside = velk::testing::tree_contents(dir / "outside");
          away_after_move = velk::testing::tree_contents(dir / "away");
        };
        const std::string expected = "I/O error: the folder " + (fs::canonical(dir.path()) / place.moved).string() +
                                     " moved away during the removal; the rest was removed";
        // Named lists: the array behind a braced list lives as long as the list it first made.
        const std::initializer_list<long> listing_calls = {SYS_getdents64};
        const std::initializer_list<long> opening_calls = {SYS_openat, SYS_openat2};
        const std::initializer_list<long> watched = place.listed ? listing_calls : opening_calls;
        const int code = velk::testing::run_pausing_after_syscalls(
            [&] {
              if (refused != 0 && !velk::testing::refuse_openat2(refused)) return 120;
              velk::testing::write_file(dir / "pid", std::to_string(::getpid()));
              const auto removed = remove_dir_if_exists(dir / "tree");
              if (!removed && removed.error().to_string() == expected) return 0;
              std::fprintf(stderr, "%s\n", removed ? "removed" : removed.error().to_string().c_str());
              return 1;
            },
            watched,
            [&] {
              std::error_code ec;
              if (outside || !fs::exists(dir / "pid", ec)) return;
              const std::string pid = read_file(dir / "pid");  // empty while the child writes it
              if (!pid.empty() && velk::testing::holds_descriptor_of(std::stoi(pid), dir / place.held)) make_move();
            });
        ASSERT_TRUE(outside) << "the removal never held " << place.held;
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
        EXPECT_EQ(velk::testing::tree_contents(dir / "outside"), *outside);
        EXPECT_EQ(velk::testing::tree_contents(dir / "away"), *away_after_move);
      }
    }
  }
}

// Whether the call of the stopped child was made in `folder` (its first argument a descriptor of
// it). Read with no allocation: each page a tracer touches costs a copy while it shares its pages
// with the forked child, which under a sanitizer makes a look per call take seconds in all.
bool made_in(const velk::testing::SyscallReturn& call, const std::string& folder) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(call.pid), static_cast<int>(call.args[0]));
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  return length == static_cast<ssize_t>(folder.size()) && std::memcmp(target, folder.data(), folder.size()) == 0;
}

// Makes the path a readlink gave the stopped child read as a kernel shows a path outside the
// process's root, "(unreachable)" before it (cut to the length given), where it lies below `below`.
// Whether it did.
bool show_as_unreachable(const velk::testing::SyscallReturn& call, const std::string& below) {
  if (call.result <= 0) return false;
  const auto length = static_cast<std::size_t>(call.result);
  std::string words((length + 7) / 8 * 8, '\0');
  for (std::size_t at = 0; at < words.size(); at += 8) {
    std::uint64_t word = 0;
    if (!velk::testing::read_child_word(call.pid, call.args[1] + at, word)) return false;
    std::memcpy(words.data() + at, &word, 8);
  }
  const std::string_view path(words.data(), length);
  if (!path.starts_with(below) || (path.size() > below.size() && path[below.size()] != '/')) return false;
  const std::string shown = ("(unreachable)" + std::string(path)).substr(0, length);
  std::memcpy(words.data(), shown.data(), length);
  for (std::size_t at = 0; at < words.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, words.data() + at, 8);
    if (!velk::testing::write_child_word(call.pid, call.args[1] + at, word)) return false;
  }
  return true;
}

// A folder moved out of the tree while the removal is in the middle of emptying it, or of emptying
// a folder inside it, with another folder put in its place: it keeps every file it held when it
// was moved but the one removal that may have been under way; everything else of the tree goes.
// So too where io_uring is refused (the walk then reads the watches before each removal), where
// the kernel will not watch folders (the walk then asks their paths), where the
// folder goes outside the removing process's root, where the file system is detached as it
// moves (paths then start at the detached file system's root), and where the kernel shows a path
// as one outside the process's root (not starting at "/"): once, for the first folder the walk
// asks about, which must not stop it asking about the others, or for every folder and the top's
// parent, where only the folder above tells and so only the move of the folder being emptied.
TEST(RemoveTreeWhileFoldersMove, AFolderMovedWhileItIsEmptiedKeepsWhatItHeld) {
  const struct {
    const char* name;
    const char* moved;  // below the root; the removal stands in tree/big/s1
  } places[] = {
      {"the folder being emptied", "tree/big/s1"},
      {"the folder above it", "tree/big"},
  };
  // The move is made once the walk has removed kRemovedFirst of the kFilesEach files of the
  // folder it empties: far enough into the removal that its watches are told by the ring, which a
  // walk sets up only once it has read their queue a few hundred times.
  constexpr std::size_t kFilesEach = 400;
  constexpr std::size_t kRemovedFirst = 300;
  enum class Where { InPlace, OutsideTheRoot, Detached, OnePathShownUnreachable, PathsShownUnreachable };
  const struct {
    Where where;
    const char* name;
  } wheres[] = {
      {Where::InPlace, ""},
      {Where::OutsideTheRoot, ", moved outside the process's root"},
      {Where::Detached, ", on a file system detached as it moves"},
      {Where::OnePathShownUnreachable, ", the first folder path read shown as outside the process's root"},
      {Where::PathsShownUnreachable, ", every path shown as outside the process's root"},
  };
  enum class Watches { WithRing, WithoutRing, None };
  const struct {
    Watches kind;
    const char* name;
  } watch_kinds[] = {
      {Watches::WithRing, ""},
      {Watches::WithoutRing, ", no io_uring"},
      {Watches::None, ", no inotify"},
  };
  for (const auto& place : places) {
    for (const auto& [watch_kind, watch_name] : watch_kinds) {
      const bool watches = watch_kind != Watches::None;
      for (const auto& [where, where_name] : wheres) {
        if (watch_kind == Watches::WithoutRing && where != Where::InPlace) continue;
        const bool only_folder_above = where == Where::Detached || where == Where::PathsShownUnreachable;
        if (only_folder_above && !watches && place.moved != std::string("tree/big/s1")) continue;
        // With watches the walk reads no path.
        const bool shown_unreachable =
            where == Where::OnePathShownUnreachable || where == Where::PathsShownUnreachable;
        if (shown_unreachable && watches) continue;
        SCOPED_TRACE(std::string(place.name) + watch_name + where_name);
        TempDir dir;
        const fs::path root = dir / "root";
        std::optional<velk::testing::ScopedMount> mount;
        if (where == Where::Detached) {
          mount.emplace(velk::testing::ScopedMount::tmpfs(root, 16));
          if (!mount->mounted()) GTEST_SKIP() << "cannot mount here: " << mount->failure();
        }
        dir.write("away/keep", "kept");
        dir.write("root/tree/index", "x");
        velk::testing::make_wide_tree(root / "tree/big", 3, kFilesEach);
        const std::string held = fs::canonical(root / "tree/big/s1").string();
        // The walk's watches and paths are made through /proc.
        if (where == Where::OutsideTheRoot) {
          fs::create_directories(root / "proc");
          mount.emplace(velk::testing::ScopedMount::bind("/proc", root / "proc"));
          if (!mount->mounted()) GTEST_SKIP() << "cannot mount here: " << mount->failure();
        }
        // The root as this process reaches it, detached or not.
        const FileDescriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const fs::path reached = "/proc/self/fd/" + std::to_string(root_fd.get());
        const fs::path went = where == Where::Detached ? reached / "moved" : dir / "away/moved";
        // The paths shown otherwise: the tree's alone, or with the top's parent.
        const std::string unreachable_below =
            (where == Where::PathsShownUnreachable ? fs::canonical(root) : fs::canonical(root / "tree")).string();
        std::size_t shown_unreachable_count = 0;
        std::size_t removed_held = 0;  // removals made in `held`
        std::optional<std::size_t> files_held;
        const int code = velk::testing::run_editing_syscall_returns(
            [&] {
              if (!watches && !velk::testing::refuse_syscalls(std::array<long, 2>{SYS_inotify_init1, SYS_inotify_add_watch}, ENOSYS)) return 120;
              if (watch_kind == Watches::WithoutRing && !velk::testing::refuse_syscall(SYS_io_uring_setup, ENOSYS)) return 120;
              const bool chrooted = where == Where::OutsideTheRoot;
              if (chrooted && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)) return 121;
              const auto removed = remove_dir_if_exists((chrooted ? fs::path("/") : root) / "tree");
              if (!removed && removed.error().to_string().find("moved away during the removal; the rest was removed") !=
                                  std::string::npos) {
                return 0;
              }
              std::fprintf(stderr, "%s\n", removed ? "removed" : removed.error().to_string().c_str());
              return 1;
            },
            {SYS_unlinkat, SYS_readlink},
            [&](const velk::testing::SyscallReturn& call) {
              if (call.number == SYS_readlink) {
                const bool once = where == Where::OnePathShownUnreachable;
                if (shown_unreachable && (!once || shown_unreachable_count == 0) &&
                    show_as_unreachable(call, unreachable_below)) {
                  ++shown_unreachable_count;
                }
                return;
              }
              if (files_held || !made_in(call, held) || ++removed_held < kRemovedFirst) return;
              files_held = velk::testing::files_below(reached / place.moved);
              if (where == Where::Detached) ::umount2(root.c_str(), MNT_DETACH);
              fs::rename(reached / place.moved, went);
              velk::testing::write_file(reached / place.moved / "new-file", "x");
            });
        ASSERT_TRUE(files_held) << "the removal never emptied " << held;
        if (shown_unreachable) {
          ASSERT_GT(shown_unreachable_count, 0u) << "the walk read no path";
        }
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(reached / "tree")));
        EXPECT_GE(velk::testing::files_below(went) + 1, *files_held) << "of " << *files_held << " files held";
        EXPECT_EQ(read_file(dir / "away/keep"), "kept");
      }
    }
  }
}

// The checks of moves below the top (the watches, their ring, the paths) told of a move only in
// part, or not at all, while the removal empties tree/top/big/s1: the queue of the watches overflowed
// (the move's own event dropped), the folder above had no watch of its own (so the one below it
// tells nothing of its move), or the move was hidden from every check (RemovalFaults). With the
// ring, with io_uring refused, with the watches exhausted and with no inotify at all, the walk
// never leaves the tree: the way back up finds the move by the folders' device and inode, names the
// moved folder, and nothing above the tree nor beside the folder it went to is touched. Where the
// move was told, the moved folder keeps every file it held but the one removal under way.
TEST(RemoveTreeWhileFoldersMove, AMoveTheChecksMissNeverLeadsTheWalkOutOfTheTree) {
  enum class Fault { Unseen, QueueOverflowed, AboveUnwatched };
  enum class Kernel { AsItIs, RingRefused, WatchesExhausted, NoInotify };
  const struct {
    const char* name;
    Fault fault;
    const char* moved;
    std::vector<Kernel> kernels;
  } cases[] = {
      {"the move of the folder being emptied hidden", Fault::Unseen, "tree/top/big/s1",
       {Kernel::AsItIs, Kernel::RingRefused, Kernel::WatchesExhausted, Kernel::NoInotify}},
      {"the move of the folder above it hidden", Fault::Unseen, "tree/top/big",
       {Kernel::AsItIs, Kernel::RingRefused, Kernel::WatchesExhausted, Kernel::NoInotify}},
      {"the queue of the watches overflowed", Fault::QueueOverflowed, "tree/top/big/s1", {Kernel::AsItIs, Kernel::RingRefused}},
      {"the folder above it moved with no watch of its own", Fault::AboveUnwatched, "tree/top/big", {Kernel::AsItIs}},
  };
  const auto kernel_name = [](Kernel kernel) {
    switch (kernel) {
      case Kernel::AsItIs:
        return "";
      case Kernel::RingRefused:
        return ", io_uring refused";
      case Kernel::WatchesExhausted:
        return ", inotify watches exhausted";
      case Kernel::NoInotify:
        return ", no inotify";
    }
    return "";
  };
  constexpr std::size_t kFilesEach = 400;
  constexpr std::size_t kRemovedFirst = 300;  // past the reads that set up the ring
  for (const auto& c : cases) {
    for (const Kernel kernel : c.kernels) {
      SCOPED_TRACE(std::string(c.name) + kernel_name(kernel));
      TempDir dir;
      dir.write("keep", "kept");
      dir.write("away/keep", "kept");
      dir.write("root/keep", "kept");
      dir.write("root/tree/index", "x");
      velk::testing::make_wide_tree(dir / "root/tree/top/big", 3, kFilesEach);
      const fs::path root = fs::canonical(dir / "root");
      const std::string held = (root / "tree/top/big/s1").string();
      const fs::path went = dir / "away/moved";
      const std::string expected = "I/O error: the folder " + (root / c.moved).string() +
                                   " moved away during the removal; the rest was removed";
      std::size_t removed_held = 0;  // removals made in `held`
      std::optional<std::size_t> files_held;
      const int code = velk::testing::run_editing_syscalls(
          [&] {
            using velk::testing::refuse_syscall;
            if (kernel == Kernel::RingRefused && !refuse_syscall(SYS_io_uring_setup, EPERM)) return 120;
            if (kernel == Kernel::WatchesExhausted && !refuse_syscall(SYS_inotify_add_watch, ENOSPC)) return 120;
            if (kernel == Kernel::NoInotify && !refuse_syscall(SYS_inotify_init1, ENOSYS)) return 120;
            const FileDescriptor parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const auto removed = remove_tree_at(parent.get(), "tree", RemovalFaults{.moves_unseen = c.fault == Fault::Unseen});
            if (!removed && removed.error().to_string() == expected) return 0;
            std::fprintf(stderr, "%s\n", removed ? "removed" : removed.error().to_string().c_str());
            return 1;
          },
          {SYS_unlinkat, SYS_inotify_add_watch},
          [&](const velk::testing::SyscallReturn& call) {
            // The folder above the one emptied gets no watch: its path to watch is spoilt ("/xroc/...").
            if (call.number != SYS_inotify_add_watch || c.fault != Fault::AboveUnwatched) return;
            std::array<std::uint64_t, 4> words{};
            for (std::size_t i = 0; i < words.size(); ++i) {
              ASSERT_TRUE(velk::testing::read_child_word(call.pid, call.args[1] + 8 * i, words[i]));
            }
            const auto* text = reinterpret_cast<const char*>(words.data());
            const std::string link(text, ::strnlen(text, sizeof words));
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(call.pid) + link.substr(std::string("/proc/self").size()), ec) !=
                root / "tree/top/big") {
              return;
            }
            ASSERT_TRUE(velk::testing::write_child_word(call.pid, call.args[1], (words[0] & ~std::uint64_t{0xff00}) | std::uint64_t{'x'} << 8));
          },
          [&](const velk::testing::SyscallReturn& call) {
            if (call.number != SYS_unlinkat || files_held || !made_in(call, held) || ++removed_held < kRemovedFirst) {
              return;
            }
            if (c.fault == Fault::QueueOverflowed) {
              // More renames in a watched folder than the queue holds (16,384 by default), each an event.
              dir.write("root/tree/top/big/churn", "x");
              const std::string churn = (root / "tree/top/big/churn").string();
              const std::string churned = churn + "ed";
              for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(::rename(i % 2 == 0 ? churn.c_str() : churned.c_str(), i % 2 == 0 ? churned.c_str() : churn.c_str()), 0);
              }
            }
            files_held = velk::testing::files_below(root / c.moved);
            fs::rename(root / c.moved, went);
          });
      ASSERT_TRUE(files_held) << "the removal never emptied " << held;
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
      EXPECT_TRUE(fs::is_directory(went));
      if (c.fault != Fault::Unseen) {
        EXPECT_GE(velk::testing::files_below(went) + 1, *files_held) << "of " << *files_held << " files held";
      }
      for (const char* kept : {"keep", "away/keep", "root/keep"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept << " is gone";
    }
  }
}

// The top itself moved away once the removal opened it, before its watch began: the watch then
// watches it where it went, so only the folder above it ("..") tells it moved. It keeps all it held.
TEST(RemoveTreeWhileFoldersMove, TheTopMovedBeforeItsWatchBeganKeepsAllItHeld) {
  TempDir dir;
  write_walked_tree(dir);
  dir.write("away/keep", "kept");
  const auto before = velk::testing::tree_contents(dir / "tree");
  const std::string expected = "I/O error: the folder " + (fs::canonical(dir.path()) / "tree").string() +
                               " moved away during the removal; the rest was removed";
  bool moved = false;
  const int code = velk::testing::run_editing_syscall_returns(
      [&] {
        const auto removed = remove_dir_if_exists(dir / "tree");
        if (!removed && removed.error().to_string() == expected) return 0;
        std::fprintf(stderr, "%s\n", removed ? "removed" : removed.error().to_string().c_str());
        return 1;
      },
      {SYS_openat, SYS_openat2},
      [&](const velk::testing::SyscallReturn& call) {
        if (moved || !velk::testing::holds_descriptor_of(call.pid, dir / "tree")) return;
        fs::rename(dir / "tree", dir / "away/tree");
        moved = true;
      });
  ASSERT_TRUE(moved);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(velk::testing::tree_contents(dir / "away/tree"), before);
  EXPECT_EQ(read_file(dir / "away/keep"), "kept");
}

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
