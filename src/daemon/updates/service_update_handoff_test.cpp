#include "daemon/updates/service_update_handoff.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kUnit = "velk-ondrel-daemon.service";
constexpr std::string_view kOldProgram = "#!/bin/sh\necho 'velk-daemon 0.1.0'\n";

// The handoff as systemd starts it: the daemon program, copied to the target, runs from there.
class Handoff : public ::testing::Test {
 protected:
  Handoff() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(testing::DaemonProcess::daemon_binary(), target_);
    daemon_bytes_ = dir_.read("bin/velk-daemon");
    backup_ = dir_.write("update-backups/velk-daemon-1-backup", kOldProgram);
    fs::permissions(backup_, fs::perms(0644));
    bin_.systemctl().set_unit(std::string(kUnit));
  }
  testing::ProcessResult run(const fs::path& backup) {
    testing::DaemonProcess handoff(target_);
    handoff.state_in(dir_ / "state")
        .args({"--service-update-handoff", "--systemctl-bin", bin_.program_path("systemctl").string(),
               "--service-update-handoff-unit", std::string(kUnit), "--service-update-handoff-target", target_.string(),
               "--service-update-handoff-backup", backup.string()});
    return handoff.run(60s);
  }
  void fail_restart(std::string text, int times) {
    bin_.systemctl().program().on({"restart", std::string(kUnit)}).stderr(std::move(text)).exit(1).times(times);
  }
  mode_t target_mode() const {
    struct stat st{};
    EXPECT_EQ(::stat(target_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempDir dir_;
  testing::FakeBin bin_;
  fs::path target_ = dir_ / "bin/velk-daemon";
  fs::path backup_;
  std::string daemon_bytes_;
};

TEST_F(Handoff, RestartThatComesUpLeavesEverythingAsItIs) {
  auto r = run(backup_);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  EXPECT_EQ(bin_.call_lines("systemctl"), (std::vector<std::string>{"reset-failed velk-ondrel-daemon.service",
                                                                   "restart velk-ondrel-daemon.service",
                                                                   "is-active velk-ondrel-daemon.service"}));
  EXPECT_EQ(dir_.read("update-backups/velk-daemon-1-backup"), kOldProgram);
  EXPECT_EQ(dir_.read("bin/velk-daemon"), daemon_bytes_);
}

TEST_F(Handoff, FailedRestartRestoresTheRunningProgramsBackupAndRestartsAgain) {
  fail_restart("Job for velk-ondrel-daemon.service failed.", 1);
  auto r = run(backup_);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  EXPECT_EQ(dir_.read("bin/velk-daemon"), kOldProgram);
  EXPECT_EQ(target_mode(), 0755u);
  EXPECT_EQ(bin_.call_lines("systemctl").size(), 2u + 3u);
  EXPECT_TRUE(fs::is_regular_file(backup_));
}

TEST_F(Handoff, SecondFailedRestartReportsBothErrorsInOrder) {
  fail_restart("rollback restart failed", 1);
  fail_restart("first restart failed", 1);  // the newest rule answers first
  auto r = run(backup_);
  EXPECT_NE(r.exit_code, 0) << r.describe();
  const auto context = r.err.find("failed to complete delayed service-update handoff");
  const auto first = r.err.find("first restart failed; restored previous binary but failed to restart velk-ondrel-daemon.service "
                                "during rollback: rollback restart failed");
  EXPECT_NE(context, std::string::npos) << r.err;
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_LT(context, first) << r.err;
}

TEST_F(Handoff, MissingBackupFailsWithTheIoError) {
  fail_restart("restart failed", 1);
  auto r = run(dir_ / "update-backups/none");
  EXPECT_NE(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find("failed to complete delayed service-update handoff"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("I/O error: No such file or directory (os error 2)"), std::string::npos) << r.err;
  EXPECT_EQ(dir_.read("bin/velk-daemon"), daemon_bytes_);
}

}  // namespace
}  // namespace velk::daemon::updates
