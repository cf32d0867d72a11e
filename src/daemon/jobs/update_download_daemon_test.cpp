// The built velk-daemon running update jobs against a hostile update server: a manifest or an
// artifact whose body never ends ends the job in its error, and the daemon's anonymous memory
// stays small all the while (sampled from /proc while the job runs).
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/updates/artifact_checks.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/fake_update_server.h"
#include "testing/newer_calls.h"
#include "testing/process_ca.h"
#include "testing/sanitizer_memory.h"
#include "testing/temp_dir.h"
#include "testing/update_signing.h"

namespace velk::daemon::jobs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeCloudResponse;

using test::kClaimRoute;
using test::kStatusRoute;
constexpr double kRssAnonCeilingKib = 64 * 1024 + testing::kSanitizerMemoryKib;

class UpdateDownloadDaemonTest : public ::testing::Test {
 protected:
  UpdateDownloadDaemonTest() {
    dir_.write("bootstrap-state.json", test::bootstrap_json());
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    EXPECT_TRUE(cloud::save_cloud_bridge_state(dir_ / "runtime/cloud-bridge-state.json", state));
    cloud_.set_default("POST /api/v1/devices/{}/telemetry",
                       FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                    R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
    const auto ble = dir_.write("bin/velk-ble", "#!/bin/sh\necho 'velk-ble 2.0.0'\n", std::filesystem::perms(0755));
    bin_.systemctl().set_unit("velk-ondrel-ble.service");
    daemon_.state_in(dir_.path())
        .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
        .env("SSL_CERT_FILE", ca_.certificate_path().string())
        .env("VELK_ONDREL_UPDATE_MANIFEST_SOURCE", server_.https_url("/manifest.json"))
        .env("VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH",
             dir_.write("trust.pub", testing::trust_key_file_text(key_.public_key)).string())
        .env("VELK_ONDREL_BLE_BINARY_PATH", ble.string())
        .env("VELK_ONDREL_UPDATE_TIMEOUT_SECONDS", "600")
        .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--systemctl-bin",
               bin_.program_path("systemctl").string(), "--work-discovery-interval-seconds", "3600"});
  }

  // Runs the job in the daemon and gives its reported summary, or none when the daemon's
  // anonymous memory went past the ceiling first (then the daemon is stopped at once).
  std::optional<std::string> run_job(std::string_view kind) {
    cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, test::job_json("job-1", kind)));
    daemon_.start();
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (cloud_.request_count(kStatusRoute) == 0 && std::chrono::steady_clock::now() < deadline && daemon_.running()) {
      peak_rss_anon_kib_ = std::max(peak_rss_anon_kib_, testing::process_status_kib(daemon_.pid(), "RssAnon"));
      if (peak_rss_anon_kib_ >= kRssAnonCeilingKib) break;
      std::this_thread::sleep_for(5ms);
    }
    const auto result = daemon_.stop(SIGKILL, 0ms);
    const auto reports = cloud_.requests_on(kStatusRoute);
    if (reports.empty()) {
      ADD_FAILURE() << "no report; peak RssAnon " << peak_rss_anon_kib_ << " KiB\n" << result.out << result.err;
      return std::nullopt;
    }
    return nlohmann::json::parse(reports[0].body).value("summary", "");
  }

  testing::TempDir dir_{"velk-update-download"};
  const testing::TestCa& ca_ = testing::process_test_ca();
  testing::FakeUpdateServer server_{ca_};
  testing::Ed25519KeyPair key_ = testing::make_ed25519_key_pair();
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  testing::DaemonProcess daemon_;
  double peak_rss_anon_kib_ = 0;
};

TEST_F(UpdateDownloadDaemonTest, AnEndlessManifestEndsInItsCapWithLittleMemory) {
  server_.serve("/manifest.json", testing::FakeUpdateAnswer::endless_body());
  const auto summary = run_job("check-for-updates");
  EXPECT_LT(peak_rss_anon_kib_, kRssAnonCeilingKib);
  ASSERT_TRUE(summary);
  EXPECT_THAT(*summary, HasSubstr(fmt::format("update manifest from {} exceeds 1 MiB", server_.https_url("/manifest.json"))));
}

TEST_F(UpdateDownloadDaemonTest, AnEndlessArtifactEndsInItsCapWithLittleMemory) {
  const std::string artifact = server_.https_url("/artifacts/velk-ble");
  const std::string manifest = fmt::format(
      R"({{"schemaVersion": 1, "components": [{{"component": "velk-ble", "latestVersion": "2.1.0", "artifactUrl": "{}",)"
      R"( "sha256": "{}", "artifactSignature": "{}"}}]}})",
      artifact, std::string(64, 'a'), std::string(86, 'A') + "==");
  server_.serve("/manifest.json", {200, testing::signed_manifest_envelope(key_, manifest), {}});
  server_.serve("/artifacts/velk-ble", testing::FakeUpdateAnswer::endless_body());
  const auto summary = run_job("apply-updates");
  EXPECT_LT(peak_rss_anon_kib_, kRssAnonCeilingKib);
  ASSERT_TRUE(summary);
  EXPECT_THAT(*summary, HasSubstr(fmt::format("update artifact from {} exceeds 1 GiB", artifact)));
  // The partial download is not left behind.
  EXPECT_TRUE(!std::filesystem::exists(dir_ / "runtime/update-backups") ||
              std::filesystem::is_empty(dir_ / "runtime/update-backups"));
}

// The daemon run as it is and with every call newer than an old kernel or sandbox profile refused
// (EPERM, ENOSYS): an update pass fetches the signed manifest and artifact over TLS, checks them,
// installs the new program in place of the old one, restarts its service and reports so.
class RefusedCallsUpdateDaemonTest : public UpdateDownloadDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedCallsUpdateDaemonTest, AnUpdatePassInstallsTheNewProgram) {
  const std::string program = "#!/bin/sh\necho 'velk-ble 2.1.0'\n";
  const std::string artifact = server_.https_url("/artifacts/velk-ble");
  const std::string manifest = fmt::format(
      R"({{"schemaVersion": 1, "components": [{{"component": "velk-ble", "latestVersion": "2.1.0", "artifactUrl": "{}",)"
      R"( "sha256": "{}", "artifactSignature": "{}"}}]}})",
      artifact, updates::sha256_hex(program), foundation::base64_encode(testing::ed25519_sign(key_, program)));
  server_.serve("/manifest.json", {200, testing::signed_manifest_envelope(key_, manifest), {}});
  server_.serve("/artifacts/velk-ble", {200, program, {}});
  daemon_.launched_through(testing::newer_calls_refused_launcher(GetParam()));
  const auto summary = run_job("apply-updates");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "Applied 1 update on D.");
  EXPECT_EQ(dir_.read("bin/velk-ble"), program);
  EXPECT_THAT(bin_.call_lines("systemctl"), ::testing::Contains("restart velk-ondrel-ble.service"));
}

INSTANTIATE_TEST_SUITE_P(NewerCalls, RefusedCallsUpdateDaemonTest, ::testing::ValuesIn(testing::kNewerCallRefusals),
                         testing::refusal_name);

}  // namespace
}  // namespace velk::daemon::jobs
