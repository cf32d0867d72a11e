// A removal and a folder moved while the walk empties it or a folder inside it, whether the checks
// of moves (the watches, their ring, the paths) tell of the move, tell of it in part or miss it: the
// walk never leaves the tree, and the moved folder keeps what it held.
#include "daemon/foundation/directory_tree.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/file_descriptor.h"
#include "testing/descriptor_watch.h"
#include "testing/file_tree.h"
#include "testing/refused_openat2.h"
#include "testing/scoped_mount.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::read_file;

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

}  // namespace
}  // namespace velk::daemon::foundation
