#include "daemon/jobs/factory_reset.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using namespace std::chrono_literals;

class FactoryResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"runtime/bootstrap-state.json", "runtime/bootstrap-complete", "setup/staged-config.json",
                             "setup/staged-secrets.json", "setup/install-progress.json",
                             "runtime/cloud-bridge-state.json", "runtime/cloud-outbox.json"}) {
      dir_.write(file, "x");
    }
    bin_.systemctl().set_unit("velk-ondrel-ble.service", "active");
  }
  foundation::Status reset() {
    return perform_cloud_factory_reset(bin_.program_path("systemctl").string(), state_, dir_ / "runtime/bootstrap-complete",
                                       dir_ / "setup");
  }
  void expect_files_gone() {
    for (const char* gone : {"runtime/bootstrap-complete", "setup/staged-config.json", "setup/staged-secrets.json",
                             "setup/install-progress.json"}) {
      EXPECT_FALSE(dir_.exists(gone)) << gone;
    }
    EXPECT_TRUE(dir_.exists("runtime/cloud-bridge-state.json"));
    EXPECT_TRUE(dir_.exists("runtime/cloud-outbox.json"));
  }
  const std::vector<std::string> ble_calls_ = {"stop velk-ondrel-ble.service", "reset-failed velk-ondrel-ble.service",
                                               "start velk-ondrel-ble.service"};
  testing::TempDir dir_{"velk-reset"};
  testing::FakeBin bin_;
  std::filesystem::path state_ = dir_ / "runtime/bootstrap-state.json";
};

TEST_F(FactoryResetTest, SucceedsOnceTheOnboardingServiceWritesANewBootstrapState) {
  bin_.systemctl().write_file_on_start("velk-ondrel-ble.service", state_, 300ms);
  auto result = reset();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(bin_.call_lines("systemctl"), ble_calls_);
  EXPECT_TRUE(dir_.exists("runtime/bootstrap-state.json"));
  expect_files_gone();
}

TEST_F(FactoryResetTest, TimesOutOnTheClockWhenNoStateComes) {
  foundation::ManualClock clock;
  foundation::ScopedClock installed(clock);
  const auto started = clock.steady_now();
  auto result = reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), state_.string() + " was not recreated before the factory-reset timeout elapsed");
  EXPECT_GT(clock.steady_now() - started, 10s);
  EXPECT_LT(clock.steady_now() - started, 10s + 200ms);  // probed every 100 ms of clock time
  EXPECT_FALSE(dir_.exists("runtime/bootstrap-state.json"));
  expect_files_gone();
}

TEST_F(FactoryResetTest, AFailedStartIsTheErrorWithTheFilesAlreadyGone) {
  bin_.systemctl().fail_to_start("velk-ondrel-ble.service");
  auto result = reset();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("Job for velk-ondrel-ble.service failed")) << result.error().to_string();
  EXPECT_EQ(bin_.call_lines("systemctl"), ble_calls_);
  EXPECT_FALSE(dir_.exists("runtime/bootstrap-state.json"));
  expect_files_gone();
}

TEST_F(FactoryResetTest, ARemovalThatIsNotAMissingFileStopsTheReset) {
  std::filesystem::remove(dir_ / "setup/staged-config.json");
  dir_.write("setup/staged-config.json/inside", "x");  // a folder where a file is removed
  auto result = reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Io);
  EXPECT_TRUE(dir_.exists("setup/staged-secrets.json"));
  EXPECT_EQ(bin_.call_lines("systemctl").size(), 2u);  // never started
}

}  // namespace
}  // namespace velk::daemon::jobs
