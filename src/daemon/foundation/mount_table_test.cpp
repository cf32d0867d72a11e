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

using Layers = std::optional<std::vector<std::string>>;

// Super options as the kernel shows them, with the layers the overlay is made of.
TEST(MountTable, OverlayLayersFromTheirShownOptions) {
  const struct {
    const char* options;
    Layers layers;
  } cases[] = {
      {R"(rw,lowerdir=/l\040w\134:er:/lo2,upperdir=/up,workdir=/work,uuid=on)",
       std::vector<std::string>{"/l w:er", "/lo2", "/up", "/work"}},
      {R"(ro,lowerdir=/a\040b\134\054c\134:d:/e)", std::vector<std::string>{"/a b,c:d", "/e"}},
      // Data-only layers after "::".
      {"ro,lowerdir=/a:/b::/data", std::vector<std::string>{"/a", "/b", "/data"}},
      // Layers added one at a time (the new mount interface).
      {R"(rw,lowerdir+=/a\054b,lowerdir+=/c,datadir+=/d,upperdir=/u,workdir=/w)",
       std::vector<std::string>{"/a,b", "/c", "/d", "/u", "/w"}},
      // A backslash before anything but three octal digits: overlay's own escape in a list, kept
      // in a single name.
      {R"(ro,lowerdir=/a\12,lowerdir+=/b\)", std::vector<std::string>{"/a12", "/b\\"}},
      {"rw,upperdir=/u,workdir=/w", std::nullopt},
      {"rw,lowerdir=,lowerdir+=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_layers(c.options), c.layers) << c.options;
  }
}

TEST(MountTable, FindsAMountsTypeAndSuperOptionsByItsShownId) {
  const std::string table =
      "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "48 1 0:40 / /mnt/a\\040b rw master:3 - overlay ov\\040x rw,lowerdir=/l\n"
      "480 1 0:41 / /x rw - tmpfs tmpfs rw\n"
      "49 1 0:42 / /cut rw\n";
  const auto root = find_mount(table, 1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->type, "ext4");
  EXPECT_EQ(root->super_options, "rw,errors=remount-ro");
  const auto overlay = find_mount(table, 48);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->type, "overlay");
  EXPECT_EQ(overlay->super_options, "rw,lowerdir=/l");
  EXPECT_EQ(find_mount(table, 480)->type, "tmpfs");
  EXPECT_FALSE(find_mount(table, 49)) << "no type";
  EXPECT_FALSE(find_mount(table, 4)) << "not there";
}

}  // namespace
}  // namespace velk::daemon::foundation
