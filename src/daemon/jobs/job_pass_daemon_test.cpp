// The built velk-daemon against the fake cloud and a fake systemctl: after a sync that reports
// queued jobs it claims them one at a time and reports each once.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeCloudResponse;

using test::kClaimRoute;
using test::kStatusRoute;
constexpr std::string_view kProcessed = "processed one queued velk Cloud remote job";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

using test::job_json;

class JobPassDaemonTest : public ::testing::Test {
 protected:
  JobPassDaemonTest() {
    dir_.write("bootstrap-state.json", test::bootstrap_json());
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(state_path(), state));
    cloud_.set_default("POST /api/v1/devices/{}/telemetry",
                       FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                    R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
    for (const char* unit : {"velk-ondrel-ble.service", "nginx.service", "velk-ondrel-local-api.service"}) {
      bin_.systemctl().set_unit(unit);
    }
    daemon_.state_in(dir_.path())
        .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
        .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--systemctl-bin",
               bin_.program_path("systemctl").string()});
  }

  std::filesystem::path state_path() const { return dir_ / "runtime/cloud-bridge-state.json"; }
  void queue(std::string_view id, std::string_view kind) {
    cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, job_json(id, kind)));
  }
  std::vector<std::string> restarts() const {
    std::vector<std::string> out;
    for (auto& line : bin_.call_lines("systemctl")) {
      if (line.starts_with("restart")) out.push_back(line);
    }
    return out;
  }

  testing::TempDir dir_{"velk-jobs-daemon"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  testing::DaemonProcess daemon_;
};

TEST_F(JobPassDaemonTest, OncePassRunsTheQueuedJobAndReportsIt) {
  queue("job-1", "restart-ble");
  auto result = daemon_.arg("--once").run(60s);
  ASSERT_EQ(result.exit_code, 0) << result.describe() << result.out << result.err;

  const auto claims = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].path, "/api/v1/devices/device-1/jobs/claim-next");
  EXPECT_EQ(claims[0].body, "{}");
  EXPECT_EQ(claims[0].signature_valid, true);
  const auto reports = cloud_.requests_on(kStatusRoute);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, "/api/v1/devices/device-1/jobs/job-1/device-status");
  EXPECT_EQ(reports[0].body, R"({"state":"succeeded","progressPercent":100,"summary":"BLE onboarding restarted on D."})");
  EXPECT_EQ(reports[0].signature_valid, true);
  EXPECT_EQ(restarts(), std::vector<std::string>{"restart velk-ondrel-ble.service"});
  EXPECT_THAT(result.out, HasSubstr(std::string(kProcessed) +
                                    " job_id=job-1 action_kind=restart-ble state=succeeded "
                                    "uploaded_support_bundle=false queued_for_retry=false"));
  auto state = cloud::load_cloud_bridge_state(state_path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_error, std::nullopt);
}

// Five jobs in one tick, claimed in order until the claim answers 204; a failed job is an
// outcome like any other, and only dispatcher errors are logged as errors.
TEST_F(JobPassDaemonTest, OneTickDrainsEveryQueuedJob) {
  queue("j1", "restart-nginx");
  queue("j2", "Publish-Application");
  queue("j3", "no-such-kind");
  queue("j4", "compile-application");
  queue("j5", "restart-local-api");
  bin_.systemctl()
      .program()
      .on({"restart", "velk-ondrel-local-api.service"})
      .stderr("Job for velk-ondrel-local-api.service failed because the control process exited.\n")
      .exit(1);
  daemon_.arg("--work-discovery-interval-seconds").arg("3600").start();
  const bool drained =
      daemon_.wait_until([](const std::string& out, const std::string&) { return count_of(out, kProcessed) >= 5; }, 60s);
  // The claim after the fifth job finds nothing and logs nothing.
  for (int i = 0; i < 600 && cloud_.request_count(kClaimRoute) < 6; ++i) std::this_thread::sleep_for(50ms);
  auto result = daemon_.stop();
  ASSERT_TRUE(drained) << result.out << result.err;

  EXPECT_EQ(cloud_.request_count(kClaimRoute), 6u);  // the sixth is answered 204
  const auto reports = cloud_.requests_on(kStatusRoute);
  ASSERT_EQ(reports.size(), 5u);
  const std::string build_app =
      "Build app failed on D: compile-application is no longer supported; the LLM app build pipeline was removed "
      "in apps-access-infrastructure v1. Create a placeholder instead via materialize-application-placeholder.";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"j1", R"({"state":"succeeded","progressPercent":100,"summary":"Nginx restarted on D."})"},
      {"j2", R"({"state":"failed","progressPercent":100,"summary":"Remote action failed on D."})"},
      {"j3", R"({"state":"failed","progressPercent":100,"summary":"Remote action failed on D."})"},
      {"j4", R"({"state":"failed","progressPercent":100,"summary":")" + build_app.substr(0, 200) + R"(..."})"},
      {"j5", R"({"state":"failed","progressPercent":100,"summary":"Restart local API failed on D: Job for )"
             R"(velk-ondrel-local-api.service failed because the control process exited."})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i].path, "/api/v1/devices/device-1/jobs/" + expected[i].first + "/device-status");
    EXPECT_EQ(reports[i].body, expected[i].second);
  }
  const std::string all = result.out + result.err;
  EXPECT_EQ(count_of(all, "execute_cloud_job_locally failed"), 2u);
  EXPECT_THAT(all, HasSubstr("execute_cloud_job_locally failed action_kind=compile-application job_id=j4"));
  EXPECT_THAT(all, HasSubstr("execute_cloud_job_locally failed action_kind=restart-local-api job_id=j5"));
  EXPECT_THAT(result.out, HasSubstr("job_id=j2 action_kind=Publish-Application state=failed"));
  EXPECT_THAT(all, Not(HasSubstr("remote_jobs")));
  EXPECT_EQ(restarts(), (std::vector<std::string>{"restart nginx.service", "restart velk-ondrel-local-api.service"}));
}

// A factory reset stops the BLE unit and starts it again for the new onboarding; while its start
// is held, the ticks go on and find the unit down: their recovery leaves it to the reset, says so
// once, and restarts nothing.
TEST_F(JobPassDaemonTest, TheTicksRecoveryLeavesAUnitTheRunningResetHoldsToIt) {
  const auto release = dir_ / "release-start";
  bin_.systemctl().program().on({"start", "velk-ondrel-ble.service"}).wait_for_file(release).exit(0);
  queue("reset-1", "factory-reset-device");
  daemon_.arg("--work-discovery-interval-seconds").arg("1").start();
  const auto calls_of = [&](std::string_view line) {
    const auto lines = bin_.call_lines("systemctl");
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
  };
  const auto wait_for = [&](std::string_view line, std::size_t count) {
    for (int i = 0; i < 1200 && calls_of(line) < count; ++i) std::this_thread::sleep_for(50ms);
    return calls_of(line) >= count;
  };
  constexpr std::string_view kLooked = "is-active velk-ondrel-ble.service";
  ASSERT_TRUE(wait_for("start velk-ondrel-ble.service", 1)) << daemon_.stdout_so_far();
  // Three ticks that looked at the stopped unit after the reset came to hold its start.
  const std::size_t looked = calls_of(kLooked);
  const bool ticked = wait_for(kLooked, looked + 3);
  const std::size_t restarts_while_held = calls_of("restart velk-ondrel-ble.service");
  const std::string out_while_held = daemon_.stdout_so_far();
  // Released, and the onboarding writes its state again: the reset ends, and with it its hold.
  testing::write_file(dir_ / "bootstrap-state.json", test::bootstrap_json(false));
  testing::write_file(release, "");
  const bool recovered_after = wait_for("restart velk-ondrel-ble.service", 1);
  auto result = daemon_.stop();
  ASSERT_TRUE(ticked) << result.out << result.err;
  EXPECT_EQ(restarts_while_held, 0u) << out_while_held;
  EXPECT_EQ(count_of(out_while_held, "velk-ondrel-ble.service is left to the running job that holds it (a factory reset)"),
            1u)
      << out_while_held;
  const auto reports = cloud_.requests_on(kStatusRoute);
  ASSERT_EQ(reports.size(), 1u) << result.out;
  EXPECT_THAT(reports[0].body, HasSubstr(R"("state":"succeeded")"));
  EXPECT_TRUE(recovered_after) << result.out;
}

}  // namespace
}  // namespace velk::daemon::jobs
