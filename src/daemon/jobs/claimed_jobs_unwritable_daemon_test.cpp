// The built velk-daemon against the fake cloud, in this program's own mount namespace: a records
// file that cannot be written (read-only, a folder in its place, a full runtime folder, a later
// version) stops neither the cloud link nor the remote jobs, and posts no report more often than
// the at-least-once rule needs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/jobs/claimed_jobs_daemon_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/post_gaps.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The lines that say the records file cannot be written.
std::size_t records_refused_lines(const std::string& out) {
  std::size_t count = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    count += line.find("cannot write state file") != std::string::npos &&
             line.find("cloud-claimed-jobs.json") != std::string::npos;
  }
  return count;
}

std::size_t warn_or_error_lines(const std::string& out) { return lines_with(out, " WARN ") + lines_with(out, "ERROR "); }

// The records file a daemon that stopped left: one job whose report it had made and not sent.
std::string left_over_records() {
  return R"({"version": 1, "jobs": [{"job": )" + test::job_json("left-1", "restart-ble") +
         R"(, "stage": "done", "claimed_at_unix": 1, "report": {"state": "succeeded", "progressPercent": 100,
         "summary": "BLE onboarding restarted on D."}}]})";
}

// A read-only records file: the left-over report is sent once per start, the new jobs are each
// claimed and reported (the remedy run, the job that must not run unrecorded refused), and the
// fault is said once. With VELK_FIGURES_HOLD_SECONDS the daemon (VELK_FIGURES_DAEMON, else this
// build's) runs that long and the figures are printed instead.
TEST_F(ClaimedJobsDaemonTest, AReadOnlyRecordsFileStopsNoJobAndRepeatsNoReport) {
  testing::write_file(records(), left_over_records());
  auto read_only = testing::ScopedMount::read_only(records());
  if (!read_only.mounted()) GTEST_SKIP() << "cannot mount here: " << read_only.failure();
  testing::script_remote_job(cloud_, "j-nginx", "restart-nginx", "{}");
  testing::script_remote_job(cloud_, "j-kanban", "execute-kanban-task", "{}");

  const char* other = std::getenv("VELK_FIGURES_DAEMON");
  testing::DaemonProcess daemon(other != nullptr ? fs::path(other) : testing::DaemonProcess::daemon_binary());
  start(daemon);
  if (const auto figures = testing::figures_hold()) {
    std::this_thread::sleep_for(*figures);
    auto result = daemon.stop();
    std::printf("read-only records file, %lld s: left-over report posted %zu times; j-nginx %zu, j-kanban %zu; "
                "claims %zu; WARN/ERROR lines %zu\n",
                static_cast<long long>(figures->count()), reports_->posts("left-1"), reports_->posts("j-nginx"),
                reports_->posts("j-kanban"), cloud_.request_count(kClaimRoute), warn_or_error_lines(result.out));
    GTEST_SKIP() << "figures only";
  }
  ASSERT_TRUE(wait_for([&] { return reports_->posts("j-nginx") == 1 && reports_->posts("j-kanban") == 1; }, kReported))
      << daemon.stdout_so_far();
  ASSERT_TRUE(ticks(3)) << daemon.stdout_so_far();
  auto first = daemon.stop();
  EXPECT_EQ(reports_->posts("left-1"), 1u) << first.out;
  EXPECT_EQ(summary_of("j-nginx"), "Nginx restarted on D.");
  // A file bind-mounted read-only cannot be renamed over (EBUSY); one on a read-only mount, EROFS.
  EXPECT_TRUE(summary_of("j-kanban").starts_with(
      "Execute Kanban task failed on D: the job was not run: it could not be recorded on the device's disk first "
      "(cloud-claimed-jobs.json not written: write: I/O error: "))
      << summary_of("j-kanban");
  EXPECT_EQ(records_refused_lines(first.out), 1u) << first.out;
  EXPECT_LE(warn_or_error_lines(first.out), 4u) << first.out;
  // The fault is in the health record, so the telemetry after it says "warning", as for any other
  // state file the disk refuses (every unit is healthy here).
  const auto posts = cloud_.requests_on(kTelemetry);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(nlohmann::json::parse(posts.back().body).value("health", ""), "warning") << posts.back().body;
  EXPECT_EQ(testing::read_file(records()), left_over_records());

  // A start sends what the file still names once more, and no more.
  testing::DaemonProcess again;
  start(again);
  ASSERT_TRUE(wait_for([&] { return reports_->posts("left-1") == 2; }, kReported)) << again.stdout_so_far();
  ASSERT_TRUE(ticks(3)) << again.stdout_so_far();
  auto second = again.stop();
  EXPECT_EQ(reports_->posts("left-1"), 2u) << second.out;
  EXPECT_EQ(reports_->posts("j-nginx"), 1u);
}

// A folder where the records file goes, and a full runtime folder: the new jobs are each reported.
TEST_F(ClaimedJobsDaemonTest, AFolderInPlaceOfTheRecordsFileIsMovedAside) {
  fs::create_directories(records() / "inside");
  testing::script_remote_job(cloud_, "j-nginx", "restart-nginx", "{}");
  testing::script_remote_job(cloud_, "j-ble", "restart-ble", "{}");
  testing::DaemonProcess daemon;
  start(daemon);
  ASSERT_TRUE(wait_for([&] { return reports_->posts("j-nginx") == 1 && reports_->posts("j-ble") == 1; }, kReported))
      << daemon.stdout_so_far();
  ASSERT_TRUE(ticks(2)) << daemon.stdout_so_far();
  auto result = daemon.stop();
  EXPECT_EQ(lines_with(result.out, "cloud-claimed-jobs.json is unreadable; moved it aside"), 1u) << result.out;
  EXPECT_TRUE(fs::is_directory(dir_ / "runtime/cloud-claimed-jobs.json.corrupt/inside"));
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(records()))["accepted"], nlohmann::json::array({"j-nginx", "j-ble"}));
}

// A full runtime folder (the bridge state, the outbox and the records all on it): the sync goes on
// with its held bridge state, and each new job the cloud queues is claimed and reported, the
// records' fault said once.
TEST_F(ClaimedJobsDaemonTest, AFullRuntimeFolderStopsNoJob) {
  auto runtime = testing::ScopedMount::tmpfs(dir_ / "runtime", 1);
  if (!runtime.mounted()) GTEST_SKIP() << "cannot mount here: " << runtime.failure();
  testing::DaemonProcess daemon;
  testing::prepare_registered_daemon(daemon, cloud_, dir_.path(), "D", "5");  // the bridge state on the tmpfs
  ASSERT_TRUE(testing::ScopedMount::fill(dir_ / "runtime"));
  const std::vector<std::pair<std::string, std::string>> queued = {
      {"j-nginx", "restart-nginx"}, {"j-ble", "restart-ble"}, {"j-kanban", "execute-kanban-task"}};
  for (const auto& [id, kind] : queued) testing::script_remote_job(cloud_, id, kind, "{}");
  for (const char* unit : {"velk-ondrel-ble.service", "nginx.service"}) bin_.systemctl().set_unit(unit);
  daemon.arg("--systemctl-bin").arg(bin_.program_path("systemctl").string()).start();
  const auto reported = [&] {
    std::size_t count = 0;
    for (const auto& [id, kind] : queued) count += reports_->posts(id) >= 1 ? 1 : 0;
    return count;
  };
  const bool all = wait_for([&] { return reported() == queued.size(); }, kReported);
  std::printf("full runtime folder: %zu of %zu queued new jobs reported\n", reported(), queued.size());
  ASSERT_TRUE(all) << daemon.stdout_so_far();
  ASSERT_TRUE(ticks(2)) << daemon.stdout_so_far();
  auto result = daemon.stop();
  for (const auto& [id, kind] : queued) EXPECT_EQ(reports_->posts(id), 1u) << id << "\n" << result.out;
  EXPECT_EQ(summary_of("j-ble"), "BLE onboarding restarted on D.") << result.out;
  EXPECT_TRUE(summary_of("j-kanban").find("it could not be recorded on the device's disk first") != std::string::npos)
      << summary_of("j-kanban");
  EXPECT_EQ(records_refused_lines(result.out), 1u) << result.out;
  EXPECT_EQ(lines_with(result.out, "failed to sync"), 0u) << result.out;
}

// A records file of a later version is named in a WARN line and kept as it is; the jobs go on as
// with a file that cannot be written.
TEST_F(ClaimedJobsDaemonTest, ALaterVersionsFileIsKeptAsItIs) {
  const std::string later = R"({"version": 2, "records": {"j-9": {"stage": "verifying"}}})";
  testing::write_file(records(), later);
  testing::script_remote_job(cloud_, "j-nginx", "restart-nginx", "{}");
  testing::DaemonProcess daemon;
  start(daemon);
  ASSERT_TRUE(wait_for([&] { return reports_->posts("j-nginx") == 1; }, kReported)) << daemon.stdout_so_far();
  ASSERT_TRUE(ticks(2)) << daemon.stdout_so_far();
  auto result = daemon.stop();
  EXPECT_EQ(lines_with(result.out, "WARN velk_daemon: cloud-claimed-jobs.json is of version 2, which this build does "
                                   "not know; kept as it is"),
            1u)
      << result.out;
  EXPECT_EQ(testing::read_file(records()), later);
  EXPECT_EQ(summary_of("j-nginx"), "Nginx restarted on D.");
}

}  // namespace
}  // namespace velk::daemon::jobs
