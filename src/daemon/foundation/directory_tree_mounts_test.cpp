// A removal and the file systems mounted in its tree, before it starts or while it walks, with
// openat2 and statx or without: each is left whole and named, the rest of the tree goes.
#include "daemon/foundation/directory_tree.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/directory_tree_test_support.h"
#include "testing/refused_openat2.h"
#include "testing/scoped_mount.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using test::kRemovers;
using test::write_walked_tree;
using velk::testing::TempDir;
using velk::testing::read_file;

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

}  // namespace
}  // namespace velk::daemon::foundation
