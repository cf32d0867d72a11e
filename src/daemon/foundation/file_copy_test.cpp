#include "daemon/foundation/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/file_tree.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// An installer writes through the link an admin made at the target, as a copy into it did, and
// the file keeps the owner it had.
TEST(ReplaceFileWithCopy, FollowReplacesTheFileALinkNamesAndKeepsItsOwner) {
  TempDir dir;
  const fs::path source = dir.write("new.conf", "server { new }\n");
  const fs::path real = dir.write("sites/site.conf", "server { old }\n", fs::perms(0600));
  fs::create_directories(dir / "enabled");
  fs::create_symlink("../sites/site.conf", dir / "enabled/site.conf");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1234, 1235), 0);
  }

  ASSERT_TRUE(replace_file_with_copy(source, dir / "enabled/site.conf", 0644, SymlinkAtTarget::Follow));
  EXPECT_TRUE(fs::is_symlink(dir / "enabled/site.conf"));
  EXPECT_EQ(dir.read("sites/site.conf"), "server { new }\n");
  EXPECT_EQ(velk::testing::file_mode(real), 0644u);
  if (root) {
    EXPECT_EQ(stat_of(real).st_uid, 1234u);
    EXPECT_EQ(stat_of(real).st_gid, 1235u);
  }
  EXPECT_EQ(velk::testing::tree_contents(dir / "sites").size(), 1u) << "no temporary file stays";
}

TEST(ReplaceFileWithCopy, ReplacePutsAFreshFileInPlaceOfALink) {
  TempDir dir;
  const fs::path source = dir.write("backup", "old program");
  dir.write("elsewhere", "not to be written");
  fs::create_directories(dir / "bin");
  fs::create_symlink(dir / "elsewhere", dir / "bin/tool");

  ASSERT_TRUE(replace_file_with_copy(source, dir / "bin/tool", 0755, SymlinkAtTarget::Replace));
  EXPECT_FALSE(fs::is_symlink(dir / "bin/tool"));
  EXPECT_EQ(dir.read("bin/tool"), "old program");
  EXPECT_EQ(velk::testing::file_mode(dir / "bin/tool"), 0755u);
  EXPECT_EQ(stat_of(dir / "bin/tool").st_uid, ::geteuid());
  EXPECT_EQ(dir.read("elsewhere"), "not to be written");
}

// A disk that fills up mid-copy, or a link planted at the temporary name, leaves the target and the
// link's target as they were, and no temporary file.
TEST(ReplaceFileWithCopy, AFailedCopyLeavesTheTargetAndNothingBesideIt) {
  TempDir dir;
  const fs::path source = dir.write("new", std::string(100000, 'n'));
  const fs::path target = dir.write("etc/unit.service", "old unit");
  dir.write("victim", "not to be written");
  fs::create_symlink(dir / "victim", dir / "etc/.unit.service.velk-new");
  {
    ScopedCopyFault fault([&](const fs::path& copied) { return copied == target; });
    const auto failed = replace_file_with_copy(source, target, 0644, SymlinkAtTarget::Follow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "I/O error: No space left on device (os error 28)");
  }
  EXPECT_EQ(velk::testing::tree_contents(dir / "etc"), (std::map<std::string, std::string>{{"unit.service", "old unit"}}));
  EXPECT_EQ(dir.read("victim"), "not to be written");

  ASSERT_TRUE(replace_file_with_copy(source, target, 0644, SymlinkAtTarget::Follow));
  EXPECT_EQ(dir.read("etc/unit.service"), std::string(100000, 'n'));
}

}  // namespace
}  // namespace velk::daemon::foundation
