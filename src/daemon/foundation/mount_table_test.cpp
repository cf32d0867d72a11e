#include "daemon/foundation/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

TEST(MountTable, LinesAreReadWithTheirEscapesDecoded) {
  struct Case {
    std::string line;
    bool read;
    std::uint64_t id = 0;
    std::string point;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", true, 22, "/", "ext4"},
      {"95 22 0:50 / /srv/a\\040b\\011c\\012d\\134e rw - tmpfs velk-test rw,size=1024k", true, 95, "/srv/a b\tc\nd\\e",
       "tmpfs"},
      // Tags may be many or none; a root below the file system's own is not the mount point.
      {"7 1 0:5 /sub /mnt/x rw shared:2 master:3 unbindable - fuse.slow-fuse slow-fuse rw", true, 7, "/mnt/x",
       "fuse.slow-fuse"},
      {"8 1 0:5 / /mnt/y rw - nfs4 host:/ rw", true, 8, "/mnt/y", "nfs4"},
      // A backslash not followed by three octal digits stands as it is.
      {"9 1 0:5 / /odd\\09x\\1 rw - tmpfs t rw", true, 9, "/odd\\09x\\1", "tmpfs"},
      {"", false},
      {"x 1 0:5 / /a rw - tmpfs t rw", false},
      {"10 1 0:5 / relative rw - tmpfs t rw", false},
      {"11 1 0:5 / /a rw tmpfs t rw", false},
      {"12 1 0:5 / /a rw - ", false},
      {"13", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = parse_mount_line(c.line);
    ASSERT_EQ(line.has_value(), c.read);
    if (!line) continue;
    EXPECT_EQ(line->id, c.id);
    EXPECT_EQ(line->point, c.point);
    EXPECT_EQ(line->type, c.type);
  }
}

TEST(MountTable, MountPointsWithinAFolderArePathsBelowIt) {
  const std::string table =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:2 / /srv/p rw - tmpfs t rw\n"
      "3 1 0:3 / /srv/p/data rw - tmpfs t rw\n"
      "4 1 0:4 / /srv/p/a/b\\040c rw - fuse f rw\n"
      "5 1 0:5 / /srv/pq rw - tmpfs t rw\n"
      "garbage line\n"
      "6 1 0:6 / /srv rw - tmpfs t rw";
  struct Case {
    std::string folder;
    std::vector<std::string> within;
  };
  const std::vector<Case> cases = {
      {"/srv/p", {"", "data", "a/b c"}},
      {"/srv/p/", {"", "data", "a/b c"}},
      {"/srv/p/a", {"b c"}},
      {"/srv/p/data/x", {}},
      {"/srv", {"p", "p/data", "p/a/b c", "pq", ""}},
      {"/", {"", "srv/p", "srv/p/data", "srv/p/a/b c", "srv/pq", "srv"}},
      {"relative", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(mount_points_within(table, c.folder), c.within);
  }
}

// The table read from the kernel shows a mount made just now, by the path it was made at.
TEST(MountTable, TheProcessTableShowsAMountJustMade) {
  velk::testing::TempDir dir;
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  auto mounted = velk::testing::ScopedMount::tmpfs(real / "p/with blank");
  if (!mounted.mounted()) GTEST_SKIP() << "cannot mount here: " << mounted.failure();
  const auto table = read_mount_table();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(mount_points_within(*table, (real / "p").native()), std::vector<std::string>{"with blank"});
}

}  // namespace
}  // namespace velk::daemon::foundation
