// A removal and the folders moved while it walks: renamed within the tree or out of it, swapped for
// a link, or the top itself moved before its watch began. The moved folder is named, the rest goes,
// and nothing outside the tree is touched.
#include "daemon/foundation/directory_tree.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "daemon/foundation/directory_tree_test_support.h"
#include "testing/descriptor_watch.h"
#include "testing/file_tree.h"
#include "testing/refused_openat2.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using test::write_walked_tree;
using velk::testing::TempDir;
using velk::testing::read_file;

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

}  // namespace
}  // namespace velk::daemon::foundation
