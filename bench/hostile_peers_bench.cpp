// The built daemon against peers that flood it: a browser shell that never stops writing, and an
// update server that sends a large artifact.
//   BM_ShellClaimsWhileYesRuns  a shell under the real `script` runs `yes` against a cloud that
//                               takes VELK_BENCH_CHUNK_DELAY_MS (default 5) per chunk post; over
//                               the measured time: chunk posts and claims per second, the daemon's
//                               peak RssAnon; then the seconds until a Ctrl-C is claimed, how long
//                               the flood's output still arrives after it, and the seconds until a
//                               "close" (sent during a second flood) is claimed
//   BM_CommandsWhileShellsFlood/k  k shells under the real `script` run `yes` beside a quiet shell
//                               running `sleep`, against a cloud that answers each chunk post at
//                               once; VELK_BENCH_ROUNDS (default 3) times, the seconds until a new
//                               shell's "start" is claimed, then until a Ctrl-C to the quiet shell
//                               is: the mean and the largest of each (a command not claimed
//                               within 300 s counts 300)
//   BM_ArtifactFetchMemory      an apply-updates job fetches a generated artifact (correct SHA-256,
//                               a signature that does not match): the daemon's peak RssAnon while
//                               the job runs, sampled every 5 ms (KiB), and the job's wall time
//   VELK_BENCH_FLOOD_SECONDS    measured time of the shell flood (default 30)
//   VELK_BENCH_ARTIFACT_MIB     artifact size (default 500)
//
//   build-bench/bench/hostile_peers_bench --benchmark_filter=BM_ArtifactFetchMemory
//   build-bench/bench/hostile_peers_bench --benchmark_filter=BM_CommandsWhileShellsFlood
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/fake_update_server.h"
#include "testing/shell_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/update_signing.h"

namespace {

using namespace std::chrono_literals;
using velk::testing::FakeCloudResponse;

constexpr std::string_view kShellClaim = "POST /api/v1/devices/{}/shell-sessions/claim-next";
constexpr std::string_view kShellChunks = "POST /api/v1/devices/{}/shell-sessions/{}/chunks";
constexpr std::string_view kShellState = "POST /api/v1/devices/{}/shell-sessions/{}/state";
constexpr std::string_view kJobClaim = "POST /api/v1/devices/{}/jobs/claim-next";
constexpr std::string_view kJobStatus = "POST /api/v1/devices/{}/jobs/{}/device-status";

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : fallback;
}

std::string bootstrap() {
  return R"({"version": 1, "device": {"hostname": "D", "hardware_model": "board", "serial_number": "S-1",
    "supported": true}, "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})";
}

// A device whose setup is complete, registered with `cloud`, and the daemon configured for it.
void prepare(velk::testing::TempDir& dir, velk::testing::FakeCloud& cloud, velk::testing::DaemonProcess& daemon) {
  dir.write("bootstrap-state.json", bootstrap());
  velk::daemon::cloud::CloudBridgeState state;
  state.device_id = "device-1";
  state.device_credential = cloud.issue_credential();
  (void)velk::daemon::cloud::save_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json", state);
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "3600"});
}

// A registered device and the daemon configured for it, finding the real `script`, whose terminal
// passes a Ctrl-C on to the shell's job.
struct ShellDevice {
  explicit ShellDevice(const char* prefix) : dir(prefix) {
    prepare(dir, cloud, daemon);
    daemon.path("/usr/bin:/bin");
  }
  velk::testing::TempDir dir;
  velk::testing::FakeCloud cloud;
  velk::testing::DaemonProcess daemon;
};

void BM_ShellClaimsWhileYesRuns(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(env_number("VELK_BENCH_FLOOD_SECONDS", 30));
  const auto chunk_delay = std::chrono::milliseconds(env_number("VELK_BENCH_CHUNK_DELAY_MS", 5));
  for (auto _ : state) {
    ShellDevice device("velk-flood-bench");
    auto& [dir, cloud, daemon] = device;
    auto chunk_answer = FakeCloudResponse::json(200, "{}");
    chunk_answer.delay_before_headers = chunk_delay;
    cloud.set_default(std::string(kShellChunks), chunk_answer);
    // `yes` repeats its argument: the mark tells its output apart, and finds whatever of the
    // session outlives the daemon.
    const std::string mark = "flood-" + std::to_string(::getpid());
    velk::testing::ShellOutputWatch flood_output(cloud, mark);
    velk::testing::ShellCommandDesk desk(cloud);
    const auto command = [](std::string kind, std::string extra) {
      return R"({"sessionId":"y","commandId":"c-)" + kind + R"(","kind":")" + kind + R"(","shell":"/bin/sh")" +
             extra + "}";
    };
    daemon.start();
    (void)desk.claim_time(command("start", ""));
    (void)desk.claim_time(command("input", R"(,"data":"/usr/bin/yes )" + mark + R"(\n")"));
    const auto started = std::chrono::steady_clock::now() + 60s;
    while (cloud.request_count(kShellChunks) < 100 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(10ms);
    const std::size_t claims_before = cloud.request_count(kShellClaim);
    const std::size_t chunks_before = cloud.request_count(kShellChunks);
    double peak = 0;
    for (const auto end = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < end;) {
      peak = std::max(peak, velk::testing::process_status_kib(daemon.pid(), "RssAnon"));
      std::this_thread::sleep_for(20ms);
    }
    const std::size_t claims = cloud.request_count(kShellClaim) - claims_before;
    const std::size_t chunks = cloud.request_count(kShellChunks) - chunks_before;
    // Ctrl-C, and how long the flood's output goes on arriving after it was claimed.
    const auto interrupt = desk.claim_time(command("input", R"(,"data":"\u0003")"));
    const auto interrupted = desk.claimed_at();
    const auto last_flood_chunk = flood_output.last_once_quiet(3s, 300s);
    double backlog = -1;
    if (interrupted && last_flood_chunk) {
      backlog = std::max(0.0, std::chrono::duration<double>(*last_flood_chunk - *interrupted).count());
    }
    // Then the flood again, and a close.
    (void)desk.claim_time(command("input", R"(,"data":"/usr/bin/yes )" + mark + R"(\n")"));
    std::this_thread::sleep_for(5s);
    const auto close = desk.claim_time(command("close", ""));
    daemon.stop(SIGKILL, 0ms);
    for (const pid_t pid : velk::testing::processes_with_argument(mark)) ::kill(pid, SIGKILL);
    const double measured = std::chrono::duration<double>(seconds).count();
    state.counters["chunk_posts_per_second"] = static_cast<double>(chunks) / measured;
    state.counters["claims_per_second"] = static_cast<double>(claims) / measured;
    state.counters["peak_rss_anon_kib"] = peak;
    state.counters["interrupt_claim_seconds"] = interrupt.value_or(-1);
    state.counters["output_after_interrupt_seconds"] = backlog;
    state.counters["close_claim_seconds"] = close.value_or(-1);
    cloud.clear_requests();
  }
}
BENCHMARK(BM_ShellClaimsWhileYesRuns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CommandsWhileShellsFlood(benchmark::State& state) {
  const int floods = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ShellDevice device("velk-floods-bench");
    auto& [dir, cloud, daemon] = device;
    const std::string marker = "99995." + std::to_string(::getpid() % 100000);
    const velk::testing::KillLeftBehind cleanup(marker);
    velk::testing::FloodedShells shells(cloud, marker);
    daemon.start();
    if (const std::string failed = shells.start(floods, 300s); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    const std::size_t rounds = env_number("VELK_BENCH_ROUNDS", 3);
    std::vector<double> starts, interrupts;
    for (std::size_t round = 0; round < rounds; ++round) {
      starts.push_back(shells.start_new_shell(300s).value_or(300));
      interrupts.push_back(shells.interrupt_quiet_shell(300s).value_or(300));
    }
    const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
    state.counters["start_claim_mean_s"] = mean(starts);
    state.counters["start_claim_max_s"] = std::ranges::max(starts);
    state.counters["interrupt_claim_mean_s"] = mean(interrupts);
    state.counters["interrupt_claim_max_s"] = std::ranges::max(interrupts);
    state.counters["quiet_job_stopped"] = shells.quiet_job_gone(30s) ? 1 : 0;
    daemon.stop(SIGKILL, 0ms);
  }
}
BENCHMARK(BM_CommandsWhileShellsFlood)
    ->Arg(4)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ArtifactFetchMemory(benchmark::State& state) {
  const std::uint64_t bytes = env_number("VELK_BENCH_ARTIFACT_MIB", 500) << 20;
  velk::testing::TempDir ca_dir("velk-fetch-bench-ca");
  velk::testing::TestCa ca(ca_dir.path());
  const std::string sha256 = velk::testing::generated_update_sha256(bytes);
  for (auto _ : state) {
    velk::testing::TempDir dir("velk-fetch-bench");
    velk::testing::FakeCloud cloud;
    velk::testing::FakeBin bin;
    velk::testing::FakeUpdateServer server(ca);
    velk::testing::DaemonProcess daemon;
    const auto key = velk::testing::make_ed25519_key_pair();
    prepare(dir, cloud, daemon);
    cloud.set_default("POST /api/v1/devices/{}/telemetry",
                      FakeCloudResponse::json(200, R"({"deviceId":"device-1","acceptedAtIso":"2026-01-01T00:00:00Z",)"
                                                   R"("latestHealth":"healthy","queuedJobCount":1,"queuedTurnCount":0})"));
    cloud.script(std::string(kJobClaim),
                 FakeCloudResponse::json(200, R"({"id":"job-1","deviceId":"device-1","actionKind":"apply-updates",)"
                                              R"("state":"queued","progressPercent":0,"createdAtIso":"2026-01-01T00:00:00Z",)"
                                              R"("updatedAtIso":"2026-01-01T00:00:00Z","summary":""})"));
    const auto ble = dir.write("bin/velk-ble", "#!/bin/sh\necho 'velk-ble 2.0.0'\n", std::filesystem::perms(0755));
    bin.systemctl().set_unit("velk-ondrel-ble.service");
    const std::string manifest = fmt::format(
        R"({{"schemaVersion": 1, "components": [{{"component": "velk-ble", "latestVersion": "2.1.0", "artifactUrl": "{}",)"
        R"( "sha256": "{}", "artifactSignature": "{}"}}]}})",
        server.https_url("/artifacts/velk-ble"), sha256, std::string(86, 'A') + "==");
    server.serve("/manifest.json", {200, velk::testing::signed_manifest_envelope(key, manifest), {}});
    server.serve("/artifacts/velk-ble", velk::testing::FakeUpdateAnswer::generated(bytes));
    daemon.env("SSL_CERT_FILE", ca.certificate_path().string())
        .env("VELK_ONDREL_UPDATE_MANIFEST_SOURCE", server.https_url("/manifest.json"))
        .env("VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH",
             dir.write("trust.pub", velk::testing::trust_key_file_text(key.public_key)).string())
        .env("VELK_ONDREL_BLE_BINARY_PATH", ble.string())
        .env("VELK_ONDREL_UPDATE_TIMEOUT_SECONDS", "600")
        .arg("--systemctl-bin")
        .arg(bin.program_path("systemctl").string());
    const auto begun = std::chrono::steady_clock::now();
    daemon.start();
    double peak = 0;
    const auto deadline = begun + 600s;
    while (cloud.request_count(kJobStatus) == 0 && std::chrono::steady_clock::now() < deadline && daemon.running()) {
      peak = std::max(peak, velk::testing::process_status_kib(daemon.pid(), "RssAnon"));
      std::this_thread::sleep_for(5ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    daemon.stop(SIGKILL, 0ms);
    const auto reports = cloud.requests_on(kJobStatus);
    state.counters["peak_rss_anon_kib"] = peak;
    state.counters["job_seconds"] = wall;
    state.SetLabel(reports.empty() ? std::string("no report") : reports[0].body.substr(0, 300));
  }
}
BENCHMARK(BM_ArtifactFetchMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
