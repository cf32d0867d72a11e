// The built velk-daemon with its runtime folder on a full tmpfs, a read-only mount, or a disk whose
// flushes answer EIO: it keeps its cloud link (a sync on every tick), says what is wrong a bounded
// number of times, tells the cloud in its telemetry, and posts nothing in a loop.
//
// VELK_STATE_FAULT_SECONDS=N runs each case N seconds instead of until its syncs are seen,
// VELK_STATE_FAULT_DAEMON names another build's binary and VELK_STATE_FAULT_HEALTH_SECONDS the
// health history's cadence: how the closing figures were measured.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/jobs/job_test_support.h"
#include "provisioner/install_plan.h"
#include "testing/cloud_routes.h"
#include "testing/daemon_process.h"
#include "testing/eio_fuse.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;
constexpr std::string_view kClaimRoute = "POST /api/v1/devices/{}/jobs/claim-next";
constexpr std::string_view kStatusRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";
constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";

using testing::occurrences;

std::size_t warning_and_error_lines(const std::string& out) {
  return occurrences(out, " WARN ") + occurrences(out, " ERROR ");
}

// A registered device in `root` (its bridge state at `runtime`) whose telemetry the cloud accepts
// saying `latest_health`, and every monitored unit healthy in `bin`: what the state files do decides
// the device's health.
void lay_out_registered_device(const std::filesystem::path& root, const std::filesystem::path& runtime,
                               testing::FakeCloud& cloud, testing::FakeBin& bin, std::string_view latest_health) {
  testing::write_file(root / "bootstrap-state.json", jobs::test::bootstrap_json());
  cloud::CloudBridgeState state;
  state.device_id = "device-1";
  state.device_credential = cloud.issue_credential();
  ASSERT_TRUE(cloud::save_cloud_bridge_state(runtime / "cloud-bridge-state.json", state));
  cloud.set_default(std::string(kTelemetryRoute),
                    FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                 R"("latestHealth":")" + std::string(latest_health) +
                                                 R"(","queuedJobCount":1,"queuedTurnCount":0})"));
  for (const char* unit : {"velk-ondrel-ble.service", "nginx.service", "velk-ondrel-local-api.service",
                           "velk-ondrel-gateway.service", "avahi-daemon.service"}) {
    bin.systemctl().set_unit(unit);
  }
}

enum class Fault { None, Full, ReadOnly, FlushesFail };

struct Case {
  const char* name;
  Fault fault;
};

class StateFilesDaemonTest : public ::testing::TestWithParam<Case> {};

TEST_P(StateFilesDaemonTest, ARefusingRuntimeFolderKeepsTheCloudLinkAndSaysSoOnce) {
  testing::TempDir dir{"velk-state-faults"};
  const auto runtime = dir / "runtime";
  auto tmpfs = testing::ScopedMount::tmpfs(runtime, 1);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.failure();

  testing::FakeCloud cloud;
  testing::FakeBin bin;
  lay_out_registered_device(dir.path(), runtime, cloud, bin, "warning");
  // A report that waits in the outbox: delivered once, it must not be delivered again because its
  // removal from the file is refused.
  dir.write("runtime/cloud-outbox.json", R"({"version": 1, "entries": [{"kind": "job-status", "queued_at_unix": 1,
    "device_id": "device-1", "job_id": "job-old",
    "request": {"state": "succeeded", "progressPercent": 100, "summary": "done"}}], "retry": {}})");
  for (const char* id : {"job-1", "job-2"}) {
    cloud.script(std::string(kClaimRoute), FakeCloudResponse::json(200, jobs::test::job_json(id, "restart-nginx")));
  }

  const char* other = std::getenv("VELK_STATE_FAULT_DAEMON");
  // Every tick records the health history unless the figures ask for the default minute.
  const char* health_seconds =
      std::getenv("VELK_STATE_FAULT_HEALTH_SECONDS") ? std::getenv("VELK_STATE_FAULT_HEALTH_SECONDS") : "5";
  testing::DaemonProcess daemon = other != nullptr ? testing::DaemonProcess(other) : testing::DaemonProcess();
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string(), "--systemctl-bin",
             bin.program_path("systemctl").string(), "--work-discovery-interval-seconds", "5",
             "--health-write-interval-seconds", health_seconds});

  std::optional<testing::ScopedMount> read_only;
  switch (GetParam().fault) {
    case Fault::None:
      break;
    case Fault::Full:
      ASSERT_TRUE(testing::ScopedMount::fill(runtime));
      break;
    case Fault::ReadOnly:
      read_only.emplace(testing::ScopedMount::read_only_bind(runtime, runtime));
      if (!read_only->mounted()) GTEST_SKIP() << read_only->failure();
      break;
    case Fault::FlushesFail:
      daemon.launched_through({VELK_TESTING_BIN_DIR "/with-failing-flushes", std::to_string(EIO)});
      break;
  }

  daemon.start();
  bool synced = false;
  if (const char* seconds = std::getenv("VELK_STATE_FAULT_SECONDS")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  } else {
    synced = daemon.wait_until(
        [](const std::string& out, const std::string&) { return occurrences(out, kSynced) >= 4; }, 120s);
  }
  // A full or read-only folder mended: the held files are written at their next retry, the health
  // history with the snapshots that named the fault.
  const bool mendable = GetParam().fault == Fault::Full || GetParam().fault == Fault::ReadOnly;
  bool written_again = false;
  if (synced && mendable) {
    if (GetParam().fault == Fault::Full) std::filesystem::remove(runtime / "filler");
    read_only.reset();
    written_again = daemon.wait_until(
        [](const std::string& out, const std::string&) {
          return out.find("state file written again path=") != std::string::npos &&
                 out.find("health-history.json", out.find("state file written again path=")) != std::string::npos;
        },
        120s);
  }
  auto result = daemon.stop();
  const std::size_t syncs = occurrences(result.out, kSynced);
  const std::size_t warnings = warning_and_error_lines(result.out);
  const std::size_t telemetry = cloud.request_count(kTelemetryRoute);
  const std::size_t reports = cloud.request_count(kStatusRoute);
  std::size_t replays = 0;
  for (const auto& post : cloud.requests_on(kStatusRoute)) replays += post.path.find("/job-old/") != std::string::npos;
  std::printf(
      "figures %s: syncs=%zu telemetry_posts=%zu claims=%zu job_reports=%zu outbox_report_posts=%zu "
      "warn_error_lines=%zu\n",
      GetParam().name, syncs, telemetry, cloud.request_count(kClaimRoute), reports - replays, replays, warnings);
  if (std::getenv("VELK_STATE_FAULT_SECONDS") != nullptr) {
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
        std::printf("  %s\n", line.substr(0, 200).c_str());
      }
    }
    return;
  }

  ASSERT_TRUE(synced) << result.out << result.err;
  // Every tick syncs; the jobs are claimed and none is reported in a loop; the report that waited
  // in the outbox is delivered once.
  EXPECT_GE(telemetry, 4u);
  EXPECT_GE(cloud.request_count(kClaimRoute), 1u) << result.out;
  EXPECT_LE(reports - replays, 4u) << result.out;
  EXPECT_EQ(replays, 1u) << result.out;
  EXPECT_EQ(occurrences(result.out, "failed to sync"), 0u) << result.out;
  EXPECT_EQ(occurrences(result.out, "failed to record runtime health snapshot"), 0u) << result.out;
  if (GetParam().fault == Fault::None) {
    EXPECT_EQ(occurrences(result.out, "cannot write state file"), 0u) << result.out;
    return;
  }
  // Each refused state file is said once (bridge state, health history), not on every tick.
  EXPECT_LE(warnings, 6u) << result.out;
  EXPECT_THAT(result.out, HasSubstr("cannot write state file"));
  if (!mendable) return;
  // The health record named the refused files while they were refused: the history written once
  // the folder took it again holds those snapshots, with the hint for the operator.
  ASSERT_TRUE(written_again) << result.out;
  const std::string history = testing::read_file(runtime / "health-history.json");
  EXPECT_THAT(history, HasSubstr("health-history.json cannot be written: "));
  EXPECT_THAT(history, HasSubstr(GetParam().fault == Fault::Full ? "the disk is full" : "the file system is read-only"));
}

INSTANTIATE_TEST_SUITE_P(Faults, StateFilesDaemonTest,
                         ::testing::Values(Case{"None", Fault::None}, Case{"Full", Fault::Full},
                                           Case{"ReadOnly", Fault::ReadOnly}, Case{"FlushesFail", Fault::FlushesFail}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether `ready` (what a fake records, which no output of the daemon announces) holds within
// `limit`, looked at every 20 ms.
bool watched_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// `daemon` with its data in `root`, ticking every 5 s.
void set_up_in(testing::DaemonProcess& daemon, const std::filesystem::path& root, testing::FakeCloud& cloud,
               testing::FakeBin& bin) {
  daemon.state_in(root)
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (root / "bootstrap-state.json").string(), "--systemctl-bin",
             bin.program_path("systemctl").string(), "--work-discovery-interval-seconds", "5",
             "--health-write-interval-seconds", "5"});
}

// How the data folder fails under the file: a folder in its place, or a disk that answers EIO
// (testing/eio_fuse.h) to the file's reads or to every look at its name.
enum class Unreadable { Folder, EioReads, EioLooks };

// The data folder of one test: the test's folder, or, for an EIO case, a mount of eio-fuse in it
// that fails `failing` (below the mount) from the start. Skips where FUSE cannot mount.
class DataFolder {
 public:
  DataFolder(testing::TempDir& dir, Unreadable how, const std::filesystem::path& failing)
      : root_(dir.path()), disk_(dir.path()) {
    if (how == Unreadable::Folder) return;
    root_ = dir / "data";
    disk_ = dir / "disk";
    fuse_.emplace(dir / "disk", root_,
                  how == Unreadable::EioReads ? testing::EioFuse::Fails::Reads : testing::EioFuse::Fails::Looks,
                  std::vector<std::string>{failing.string()});
  }
  // Why the test cannot run here, if it cannot.
  std::optional<std::string> unavailable() const {
    if (!fuse_ || fuse_->mounted()) return std::nullopt;
    return "FUSE cannot mount here: " + fuse_->output();
  }
  const std::filesystem::path& root() const { return root_; }
  // Where the files lie, read past the failing disk.
  const std::filesystem::path& disk() const { return disk_; }
  testing::EioFuse& fuse() { return *fuse_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path disk_;
  std::optional<testing::EioFuse> fuse_;
};

// A state file the tick cannot go on without that is there and cannot be read (a folder in its
// place, a disk answering EIO): never read as absent (no registration, no onboarding), said once,
// in the health record, and the tick goes on; once it reads again, the syncs resume with it.
struct UnreadableCase {
  const char* name;
  enum class File { BridgeState, Bootstrap, InstallPlan } file;
  Unreadable how;
};

class UnreadableStateFileDaemonTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableStateFileDaemonTest, IsSaidOnceNeverTakenForAbsentAndReadAgain) {
  testing::TempDir dir{"velk-state-unreadable"};
  std::filesystem::path below;
  switch (GetParam().file) {
    case UnreadableCase::File::BridgeState: below = "runtime/cloud-bridge-state.json"; break;
    case UnreadableCase::File::Bootstrap: below = "bootstrap-state.json"; break;
    case UnreadableCase::File::InstallPlan: below = provisioner::install_plan_path("setup"); break;
  }
  DataFolder data(dir, GetParam().how, below);
  if (auto why = data.unavailable()) GTEST_SKIP() << *why;
  const std::filesystem::path path = data.root() / below;
  testing::FakeCloud cloud;
  testing::FakeBin bin;
  lay_out_registered_device(data.root(), data.root() / "runtime", cloud, bin, "healthy");
  std::filesystem::create_directories(data.disk() / below.parent_path());
  const std::string kept = std::filesystem::exists(data.disk() / below) ? testing::read_file(data.disk() / below) : "";
  if (GetParam().how == Unreadable::Folder) {
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "inside");
  }

  testing::DaemonProcess daemon;
  set_up_in(daemon, data.root(), cloud, bin);
  daemon.start();
  // Two ticks, each of which looks at the units. The daemon says nothing more per tick, so the
  // fake's record of the looks is watched.
  const auto looks = [&] {
    std::size_t count = 0;
    for (const auto& line : bin.call_lines("systemctl")) count += line == "is-active nginx.service" ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(watched_until([&] { return looks() >= 2; }, 120s)) << daemon.stdout_so_far();
  EXPECT_EQ(cloud.request_count(kTelemetryRoute), 0u) << daemon.stdout_so_far();

  // Mended: the file reads again (the plan is absent, as before), and the syncs resume. The limit
  // is generous: the first sync after the mend may wait for the sync's own cadence.
  if (GetParam().how == Unreadable::Folder) {
    std::filesystem::remove_all(path);
    if (!kept.empty()) testing::write_file(path, kept);
  } else {
    ASSERT_TRUE(data.fuse().answer()) << data.fuse().output();
  }
  const bool synced = daemon.wait_until(
      [](const std::string& out, const std::string&) { return occurrences(out, kSynced) >= 1; }, 400s);
  auto result = daemon.stop();
  ASSERT_TRUE(synced) << result.out;
  EXPECT_EQ(occurrences(result.out, "cannot read state file"), 1u) << result.out;
  EXPECT_EQ(occurrences(result.out, "state file read again"), 1u) << result.out;
  if (GetParam().how != Unreadable::Folder) {
    EXPECT_THAT(result.out, HasSubstr("the disk answers with I/O errors"));
  }
  EXPECT_EQ(occurrences(result.out, "failed to sync"), 0u) << result.out;
  EXPECT_EQ(occurrences(result.out, "failed to record runtime health snapshot"), 0u) << result.out;
  EXPECT_EQ(occurrences(result.out, "failed to execute"), 0u) << result.out;
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/register"), 0u) << "never registered again";
  EXPECT_LE(warning_and_error_lines(result.out), 2u) << result.out;
  // The health record named the file while it could not be read.
  EXPECT_THAT(testing::read_file(data.root() / "runtime/health-history.json"),
              HasSubstr(path.filename().string() + " cannot be read"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableStateFileDaemonTest,
    ::testing::Values(UnreadableCase{"BridgeState", UnreadableCase::File::BridgeState, Unreadable::Folder},
                      UnreadableCase{"Bootstrap", UnreadableCase::File::Bootstrap, Unreadable::Folder},
                      UnreadableCase{"InstallPlan", UnreadableCase::File::InstallPlan, Unreadable::Folder},
                      UnreadableCase{"BridgeStateEio", UnreadableCase::File::BridgeState, Unreadable::EioReads},
                      UnreadableCase{"BootstrapEio", UnreadableCase::File::Bootstrap, Unreadable::EioReads},
                      UnreadableCase{"InstallPlanEio", UnreadableCase::File::InstallPlan, Unreadable::EioLooks}),
    [](const auto& info) { return std::string(info.param.name); });

// The claimed-job records on a disk that answers EIO: they may name the job the cloud hands out
// next as accepted, so nothing is claimed while they cannot be read (said once) while the syncs go
// on; once they read, the claims resume and the job the cloud accepted is not run again.
TEST(UnreadableClaimedJobsDaemonTest, NothingIsClaimedUntilTheyReadAndAnAcceptedJobNeverRunsAgain) {
  testing::TempDir dir{"velk-claims-unreadable"};
  DataFolder data(dir, Unreadable::EioReads, "runtime/cloud-claimed-jobs.json");
  if (auto why = data.unavailable()) GTEST_SKIP() << *why;
  testing::FakeCloud cloud;
  testing::FakeBin bin;
  lay_out_registered_device(data.root(), data.root() / "runtime", cloud, bin, "healthy");
  const auto records = data.root() / "runtime/cloud-claimed-jobs.json";
  const std::string accepted = R"({"version": 1, "jobs": [], "accepted": ["job-1"]})";
  testing::write_file(records, accepted);
  // The cloud hands out the job whose report it accepted, over and over.
  cloud.set_default(std::string(kClaimRoute), FakeCloudResponse::json(200, jobs::test::job_json("job-1", "restart-nginx")));

  testing::DaemonProcess daemon;
  set_up_in(daemon, data.root(), cloud, bin);
  daemon.start();
  ASSERT_TRUE(daemon.wait_until(
      [](const std::string& out, const std::string&) { return occurrences(out, kSynced) >= 3; }, 120s))
      << daemon.stdout_so_far();
  EXPECT_EQ(cloud.request_count(kClaimRoute), 0u) << daemon.stdout_so_far();

  ASSERT_TRUE(data.fuse().answer()) << data.fuse().output();
  const bool refused = daemon.wait_for_output("remote job handed out again after the cloud accepted its report", 120s);
  auto result = daemon.stop();
  ASSERT_TRUE(refused) << result.out;
  EXPECT_EQ(occurrences(result.out, "cloud-claimed-jobs.json cannot be read"), 1u) << result.out;
  EXPECT_EQ(occurrences(result.out, "cloud-claimed-jobs.json is read again"), 1u) << result.out;
  EXPECT_EQ(cloud.request_count(kStatusRoute), 0u) << "never reported again";
  for (const auto& line : bin.call_lines("systemctl")) EXPECT_NE(line, "restart nginx.service") << "never run again";
  EXPECT_EQ(occurrences(result.out, "failed to execute"), 0u) << result.out;
  EXPECT_LE(warning_and_error_lines(result.out), 1u) << result.out;
  EXPECT_THAT(testing::read_file(records), HasSubstr(R"("job-1")"));
}

}  // namespace
}  // namespace velk::daemon::core
