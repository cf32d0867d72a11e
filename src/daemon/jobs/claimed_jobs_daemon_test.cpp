// The built velk-daemon against the fake cloud, in this program's own mount namespace: a job the
// cloud accepted a report for is never run or reported again, whichever way the report went and
// across a restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <mutex>
#include <string>

#include "daemon/jobs/claimed_jobs_daemon_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCloudResponse;
using namespace test;

const std::string kHandedOutAgain =
    "remote job handed out again after the cloud accepted its report; not run or reported again job_id=";

// The operator's key is installed and then revoked; the cloud then hands the install out again,
// before and after a restart. Whether the install's report was accepted at its first post or
// through the outbox, it never runs again and is never reported again.
TEST_F(ClaimedJobsDaemonTest, ARevokedKeyStaysRevokedWhenItsInstallIsHandedOutAgain) {
  auto home = testing::ScopedMount::tmpfs("/home", 1);
  if (!home.mounted()) GTEST_SKIP() << "cannot mount here: " << home.failure();
  fs::create_directories("/home/velk");
  const fs::path keys = "/home/velk/.ssh/authorized_keys";
  const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIE9wZXJhdG9yS2V5Rm9yVGhlVGVzdC0wMTIzNDU2Nzg5";
  const std::string key = "ssh-ed25519 " + blob + " operator";
  const std::string install =
      R"({"publicKey":")" + key + R"(","label":"operator","algorithm":"ssh-ed25519","fingerprint":"SHA256:x"})";
  const auto has_key = [&] { return fs::exists(keys) && testing::read_file(keys).find(blob) != std::string::npos; };
  for (const bool through_outbox : {false, true}) {
    SCOPED_TRACE(through_outbox ? "accepted through the outbox" : "accepted at the first post");
    const std::string c = through_outbox ? "cfg-outbox" : "cfg-first";
    const std::string r = through_outbox ? "rev-outbox" : "rev-first";
    {
      std::lock_guard lock(reports_->mu);
      reports_->refuse_first[c] = through_outbox ? 1 : 0;
    }
    testing::DaemonProcess daemon;
    start(daemon);
    testing::script_remote_job(cloud_, c, "configure-ssh-access", install);
    ASSERT_TRUE(wait_for([&] { return reports_->accepted(c) == 1; }, kReported)) << daemon.stdout_so_far();
    ASSERT_TRUE(has_key()) << daemon.stdout_so_far();
    testing::script_remote_job(cloud_, r, "revoke-ssh-access", "{}");
    ASSERT_TRUE(wait_for([&] { return reports_->accepted(r) == 1; }, kReported)) << daemon.stdout_so_far();
    ASSERT_FALSE(has_key());
    testing::script_remote_job(cloud_, c, "configure-ssh-access", install);
    ASSERT_TRUE(wait_for([&] { return lines_with(daemon.stdout_so_far(), kHandedOutAgain + c) >= 1; }, kReported))
        << daemon.stdout_so_far();
    daemon.stop();
    EXPECT_FALSE(has_key());

    testing::DaemonProcess again;
    start(again);
    testing::script_remote_job(cloud_, c, "configure-ssh-access", install);
    ASSERT_TRUE(wait_for([&] { return lines_with(again.stdout_so_far(), kHandedOutAgain + c) >= 1; }, kReported))
        << again.stdout_so_far();
    ASSERT_TRUE(ticks(1));
    again.stop();
    EXPECT_FALSE(has_key());
    EXPECT_EQ(reports_->accepted(c), 1u);
    EXPECT_EQ(reports_->posts(c), through_outbox ? 2u : 1u);
  }
}

// A factory reset killed after it removed the bootstrap state and while the onboarding service
// starts: the next start runs the reset again with the setup gate closed, as the onboarding it
// opened leaves it, and the cloud is told once that it succeeded.
TEST_F(ClaimedJobsDaemonTest, AFactoryResetKilledMidwayIsFinishedAndReportedOnce) {
  const fs::path release = dir_ / "release-start";
  const fs::path bootstrap = dir_ / "bootstrap-state.json";
  // The onboarding service writes a new bootstrap state when it starts; the first start is held.
  bin_.systemctl()
      .program()
      .on({"start", "velk-ondrel-ble.service"})
      .shell("printf '%s' '" + testing::bridge_bootstrap_state("D", false) + "' > '" + bootstrap.string() + "'")
      .exit(0);
  bin_.systemctl().program().on({"start", "velk-ondrel-ble.service"}).wait_for_file(release).times(1).exit(0);
  testing::script_remote_job(cloud_, "reset-1", "factory-reset-device", "{}");
  testing::DaemonProcess daemon;
  start(daemon);
  const auto starts = [&] {
    std::size_t count = 0;
    for (const auto& line : bin_.call_lines("systemctl")) count += line == "start velk-ondrel-ble.service" ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(wait_for([&] { return starts() == 1; }, kReported)) << daemon.stdout_so_far();
  ASSERT_FALSE(fs::exists(bootstrap));
  daemon.stop(SIGKILL);
  testing::write_file(release, "");  // the held start ends without writing anything

  const std::size_t claims = cloud_.request_count(kClaimRoute);
  testing::DaemonProcess again;
  start(again);
  ASSERT_TRUE(wait_for([&] { return reports_->posts("reset-1") == 1; }, kReported)) << again.stdout_so_far();
  // Two more ticks (each looks at the onboarding unit); no sync posts while the onboarding is open.
  const auto looks = [&] {
    std::size_t count = 0;
    for (const auto& line : bin_.call_lines("systemctl")) count += line == "is-active velk-ondrel-ble.service" ? 1 : 0;
    return count;
  };
  const std::size_t looked = looks();
  ASSERT_TRUE(wait_for([&] { return looks() >= looked + 2; }, 60s)) << again.stdout_so_far();
  auto result = again.stop();
  EXPECT_EQ(reports_->posts("reset-1"), 1u) << result.out;
  EXPECT_EQ(starts(), 2u);
  const auto body = nlohmann::json::parse(cloud_.requests_on(kStatusRoute).at(0).body);
  EXPECT_EQ(body["state"], "succeeded") << body.dump();
  EXPECT_TRUE(body.value("summary", "").starts_with("Factory reset started on ")) << body.dump();
  EXPECT_EQ(cloud_.request_count(kClaimRoute), claims) << "nothing is claimed while the onboarding is open";
}

// An unpublish whose report went through the outbox, handed out again before and after a restart,
// is reported once.
TEST_F(ClaimedJobsDaemonTest, AnUnpublishHandedOutAgainIsReportedOnce) {
  {
    std::lock_guard lock(reports_->mu);
    reports_->refuse_first["unpub-1"] = 1;
  }
  cloud_.set_default("GET /api/v1/devices/{}/tunnels", FakeCloudResponse::json(200, R"({"tunnels":[]})"));
  const std::string payload = R"({"applicationId":"app-1"})";
  testing::DaemonProcess daemon;
  start(daemon);
  testing::script_remote_job(cloud_, "unpub-1", "unpublish-application", payload);
  ASSERT_TRUE(wait_for([&] { return reports_->accepted("unpub-1") == 1; }, kReported)) << daemon.stdout_so_far();
  testing::script_remote_job(cloud_, "unpub-1", "unpublish-application", payload);
  ASSERT_TRUE(wait_for([&] { return lines_with(daemon.stdout_so_far(), kHandedOutAgain + "unpub-1") >= 1; }, kReported))
      << daemon.stdout_so_far();
  daemon.stop();
  testing::DaemonProcess again;
  start(again);
  testing::script_remote_job(cloud_, "unpub-1", "unpublish-application", payload);
  ASSERT_TRUE(wait_for([&] { return lines_with(again.stdout_so_far(), kHandedOutAgain + "unpub-1") >= 1; }, kReported))
      << again.stdout_so_far();
  ASSERT_TRUE(ticks(1));
  again.stop();
  EXPECT_EQ(reports_->accepted("unpub-1"), 1u);
  EXPECT_EQ(reports_->posts("unpub-1"), 2u) << "a refused first post and its replay";
}

}  // namespace
}  // namespace velk::daemon::jobs
