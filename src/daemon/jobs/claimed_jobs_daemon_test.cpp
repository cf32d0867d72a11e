// The built velk-daemon against the fake cloud, in this program's own mount namespace: a job the
// cloud accepted a report for is never run or reported again, whichever way the report went and
// across a restart; and a records file that cannot be written (read-only, a folder in its place, a
// full runtime folder, a later version) stops neither the cloud link nor the remote jobs, and
// posts no report more often than the at-least-once rule needs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeCloudResponse;

using test::kStatusRoute;
using test::kClaimRoute;
constexpr std::string_view kTelemetry = "POST /api/v1/devices/{}/telemetry";
// Far past what a set-up needs on a busy machine: the outbox's first replay comes 30 s after a
// report was queued, and a tick of 5 s after that.
constexpr auto kReported = 90s;
const std::string kHandedOutAgain =
    "remote job handed out again after the cloud accepted its report; not run or reported again job_id=";

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return ready();
}

std::size_t lines_with(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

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

// Every report post the cloud saw, by job id, and whether it accepted it; a job's first post is
// refused when the test says so.
struct Reports {
  std::mutex mu;
  std::map<std::string, std::vector<bool>> by_job;
  std::map<std::string, int> refuse_first;  // job id -> how many first posts to refuse

  std::size_t posts(const std::string& job) {
    std::lock_guard lock(mu);
    return by_job[job].size();
  }
  std::size_t accepted(const std::string& job) {
    std::lock_guard lock(mu);
    std::size_t count = 0;
    for (bool a : by_job[job]) count += a ? 1 : 0;
    return count;
  }
};

void answer_reports(testing::FakeCloud& cloud, const std::shared_ptr<Reports>& reports) {
  cloud.answer_when(std::string(kStatusRoute), [reports](const testing::FakeCloudRequest& request)
                                                   -> std::optional<FakeCloudResponse> {
    const std::string job = request.route_values.size() == 2 ? request.route_values[1] : "";
    bool accept = true;
    {
      std::lock_guard lock(reports->mu);
      auto& refused = reports->refuse_first[job];
      accept = refused <= 0;
      if (!accept) --refused;
      reports->by_job[job].push_back(accept);
    }
    if (!accept) return FakeCloudResponse::json(503, R"({"error":"unavailable"})");
    return FakeCloudResponse::json(200, test::job_json(job, "x"));
  });
}

class ClaimedJobsDaemonTest : public ::testing::Test {
 protected:
  ClaimedJobsDaemonTest() { answer_reports(cloud_, reports_); }

  // The first start of a test lays out a registered device; a later one starts on what is there.
  void start(testing::DaemonProcess& daemon) {
    if (!std::exchange(prepared_, true)) {
      testing::prepare_registered_daemon(daemon, cloud_, dir_.path(), "D", "5");
    } else {
      daemon.state_in(dir_.path())
          .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
          .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
          .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
    }
    for (const char* unit : {"velk-ondrel-ble.service", "nginx.service", "ssh.service", "velk-ondrel-local-api.service",
                             "velk-ondrel-gateway.service", "avahi-daemon.service"}) {
      bin_.systemctl().set_unit(unit);
    }
    daemon.arg("--systemctl-bin").arg(bin_.program_path("systemctl").string());
    daemon.env("ONDREL_HOME", (dir_ / "home").string()).start();
  }
  fs::path records() const { return dir_ / "runtime/cloud-claimed-jobs.json"; }
  std::size_t telemetry() const { return cloud_.request_count(kTelemetry); }
  // Waits for `ticks` more syncs of the daemon: whatever those ticks do is done by their end.
  bool ticks(std::size_t count) {
    const std::size_t from = telemetry();
    return wait_for([&] { return telemetry() >= from + count; }, 60s);
  }
  std::string summary_of(const std::string& job) const {
    for (const auto& request : cloud_.requests_on(kStatusRoute)) {
      if (request.route_values.size() == 2 && request.route_values[1] == job) {
        return nlohmann::json::parse(request.body, nullptr, false).value("summary", "");
      }
    }
    return "";
  }

  testing::TempDir dir_{"velk-claimed-daemon"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  bool prepared_ = false;
};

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
