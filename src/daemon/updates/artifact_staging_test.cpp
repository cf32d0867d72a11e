#include "daemon/updates/artifact_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class Staging : public ::testing::Test {
 protected:
  Staging() { clock_.set_unix_seconds(1765584000); }
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_{clock_};
  TempDir dir_;
};

TEST_F(Staging, NamesTheStagedFileBesideTheTargetWithMode0755) {
  struct Case {
    std::string target, staged;
  };
  for (const auto& c : std::vector<Case>{{"bin/velk-ble", "bin/velk-ble.velk-update-1765584000"},
                                         {"bin/configure_local_discovery.sh", "bin/configure_local_discovery.velk-update-1765584000"},
                                         {"etc/a.b.conf", "etc/a.b.velk-update-1765584000"},
                                         {"new/folder/.hidden", "new/folder/.hidden.velk-update-1765584000"}}) {
    auto staged = stage_update_artifact(dir_ / c.target, "#!/bin/sh\n");
    ASSERT_TRUE(staged) << c.target << ": " << staged.error().to_string();
    EXPECT_EQ(*staged, dir_ / c.staged);
    EXPECT_EQ(dir_.read(c.staged), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(*staged) & 07777, 0755u) << c.target;
    EXPECT_FALSE(fs::exists(dir_ / c.target)) << "the target is left alone";
  }
  clock_.set_unix_seconds(-5);
  EXPECT_EQ(staged_update_path("/usr/local/bin/velk"), "/usr/local/bin/velk.velk-update-0");
  auto root = stage_update_artifact("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "cannot update / because it has no parent directory");
}

TEST_F(Staging, APlantedLinkIsReplacedNotFollowedAndAPlantedFolderFails) {
  const auto victim = dir_.write("victim", "keep these bytes");
  fs::create_directories(dir_ / "bin");
  const auto staged_name = dir_ / "bin/ondrel.velk-update-1765584000";
  fs::create_symlink(victim, staged_name);
  fs::create_symlink(victim, dir_ / "bin/ondrel.velk-update-1765584000.tmp");
  auto staged = stage_update_artifact(dir_ / "bin/ondrel", "verified bytes");
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(dir_.read("victim"), "keep these bytes");
  EXPECT_TRUE(S_ISREG(mode_of(staged_name)));
  EXPECT_EQ(dir_.read("bin/ondrel.velk-update-1765584000"), "verified bytes");

  fs::remove(staged_name);
  fs::create_directories(staged_name / "inside");
  auto folder = stage_update_artifact(dir_ / "bin/ondrel", "verified bytes");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), foundation::DaemonError::Kind::Io) << folder.error().to_string();
  EXPECT_TRUE(fs::is_directory(staged_name / "inside"));
}

}  // namespace
}  // namespace velk::daemon::updates
