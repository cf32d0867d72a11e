#include "daemon/foundation/backup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::read_file;

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : installed_(clock_) { clock_.set_unix_seconds(1700000000); }
  ManualClock clock_;
  ScopedClock installed_;
  TempDir dir_;
};

TEST_F(BackupTest, FileBackupIsNamedByLabelAndTimeWithMode0755) {
  const fs::path config = dir_.write("etc/site.conf", "server {}");
  ::chmod(config.c_str(), 0600);
  const auto backup = backup_existing_file(config, dir_ / "backups/new", "setup-ui-nginx-config");
  ASSERT_TRUE(backup) << backup.error().to_string();
  EXPECT_EQ(*backup, dir_ / "backups/new/setup-ui-nginx-config-1700000000-backup");
  EXPECT_EQ(read_file(*backup), "server {}");
  EXPECT_EQ(velk::testing::file_mode(*backup), 0755u);
  EXPECT_EQ(velk::testing::file_mode(config), 0600u);
  // The folder keeps the copies private, whatever the copied file was.
  EXPECT_EQ(velk::testing::file_mode(dir_ / "backups/new"), 0700u);
}

TEST_F(BackupTest, FileBackupLabelSlashesBecomeDashesAndLinksAreFollowed) {
  dir_.write("real", "binary");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  const auto backup = backup_existing_file(dir_ / "link", dir_ / "b", "units/daemon");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->filename(), "units-daemon-1700000000-backup");
  EXPECT_FALSE(fs::is_symlink(*backup));
  EXPECT_EQ(read_file(*backup), "binary");
}

TEST_F(BackupTest, FileBackupOfAMissingFileOrAFolderFails) {
  dir_.mkdir("folder");
  for (const fs::path& path : {dir_ / "missing", dir_ / "folder"}) {
    const auto backup = backup_existing_file(path, dir_ / "b", "velk-daemon");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().kind(), DaemonError::Kind::Message);
    EXPECT_EQ(backup.error().to_string(), "cannot update velk-daemon because " + path.string() + " does not exist");
  }
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}

TEST_F(BackupTest, SameSecondBackupReplacesTheEarlierOne) {
  const fs::path file = dir_.write("f", "first");
  ASSERT_TRUE(backup_existing_file(file, dir_ / "b", "f"));
  dir_.write("f", "second");
  const auto again = backup_existing_file(file, dir_ / "b", "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(*again), "second");
}

TEST_F(BackupTest, FileRestoreRewritesTheTargetWithMode0755) {
  const fs::path backup = dir_.write("b/x-backup", "old version");
  ::chmod(backup.c_str(), 0600);
  const fs::path target = dir_.write("bin/x", "newer version that failed");
  ::chmod(target.c_str(), 0700);
  ASSERT_TRUE(restore_backup_file(backup, target));
  EXPECT_EQ(read_file(target), "old version");
  EXPECT_EQ(velk::testing::file_mode(target), 0755u);

  ASSERT_TRUE(restore_backup_file(backup, dir_ / "bin/created"));
  EXPECT_EQ(velk::testing::file_mode(dir_ / "bin/created"), 0755u);

  const auto missing = restore_backup_file(dir_ / "b/missing", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DaemonError::Kind::Io);
}

TEST_F(BackupTest, FolderBackupAndRestore) {
  dir_.write("www/index.html", "v1");
  dir_.write("www/js/app.js", "app v1");
  const auto backup = backup_existing_directory(dir_ / "www", dir_ / "backups");
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, dir_ / "backups/setup-ui-1700000000-backup");
  EXPECT_EQ(read_file(*backup / "js/app.js"), "app v1");

  // The update replaced the folder; restoring brings back exactly the backup.
  dir_.write("www/index.html", "v2");
  dir_.write("www/new-in-v2.html", "v2 only");
  ASSERT_TRUE(restore_backup_directory(*backup, dir_ / "www"));
  EXPECT_EQ(read_file(dir_ / "www/index.html"), "v1");
  EXPECT_FALSE(fs::exists(dir_ / "www/new-in-v2.html"));

  ASSERT_TRUE(restore_backup_directory(*backup, dir_ / "fresh/www"));
  EXPECT_EQ(read_file(dir_ / "fresh/www/js/app.js"), "app v1");
}

TEST_F(BackupTest, FolderBackupOfAMissingFolderFails) {
  dir_.write("file", "x");
  for (const fs::path& path : {dir_ / "missing", dir_ / "file"}) {
    const auto backup = backup_existing_directory(path, dir_ / "b");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().to_string(), "cannot update setup-ui because " + path.string() + " does not exist");
  }
}

TEST_F(BackupTest, FolderRestoreOntoAFileFails) {
  dir_.write("backup/index.html", "v1");
  dir_.write("target", "a file");
  const auto restored = restore_backup_directory(dir_ / "backup", dir_ / "target");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), DaemonError::Kind::Io);
}

}  // namespace
}  // namespace velk::daemon::foundation
