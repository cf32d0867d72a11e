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
//   BM_TunnelFlood/c            the built daemon publishes two applications; the broker of the
//                               first stops reading behind 80 GETs of 8 MiB, and is then sent
//                               case c: 0: 200,000 GETs of /index.html; 1: one request whose
//                               headers hold one name with 20,000,000 empty values; 2: the same
//                               with 5,000,000; 3: 2,000,000 names with one empty value each;
//                               4: 16 requests with a 30 MiB request id; 5: 2,000,000 pings.
//                               While it is stalled (until the flood is sent, at most 40 s, then
//                               5 s more) the other application is asked once a second, directly
//                               and through its tunnel; then the broker reads again and every
//                               request is answered. Counters: the daemon's RssAnon growth over
//                               idle while stalled, up to the last answer (peak), and 30 s after
//                               it (MiB); the slowest probe answer (ms), directly and through the
//                               tunnel
//   BM_TunnelFloodMany/k/q      k applications whose brokers stop reading, each sent 80 GETs of
//                               8 MiB and then 200,000 GETs of /index.html, beside q quiet ones,
//                               until the floods are sent (at most 60 s) and 5 s more; once a
//                               second four quiet ones are asked "/" and three others a file of
//                               0.5, 2 and 6 MiB, all at once. Counters: the daemon's peak RssAnon
//                               growth over idle (MiB), the slowest quiet answer of each size (ms;
//                               none within 30 s counts 30,000), quiet answers other than 200, the
//                               longest gap between telemetry posts (ms; the daemon is asked for
//                               one every 5 s)
//   BM_TunnelFloodSlowReaders   125 applications by the order their brokers connect: 16 stall and
//                               are flooded as above, 8 read 64 KiB/s and 8 16 KiB every 3.5 s
//                               while flooded alike, 2 read all they are sent while flooded, the
//                               rest quiet, asked as above for VELK_BENCH_FLOOD_SECONDS (default
//                               90). Counters: the slow brokers' sessions ended (slow64_ended,
//                               slow16_ended), the stalled ones', the peak RssAnon growth (MiB), the
//                               slowest quiet answers and those not 200; the label counts the
//                               daemon's "forcing reconnect" warnings by reason
//   BM_TunnelLargeAnswersByPace/m  brokers of different paces, each asking 16 GETs of 8 MiB at
//                               once, beside quiet applications asked as above, for
//                               VELK_BENCH_FLOOD_SECONDS (default: the mix's). m=0: 125
//                               applications, 16 brokers that stop reading after 64 KiB and 2 that
//                               read at full speed, 90 s; m=1: 32 applications, 4 brokers reading
//                               1 MiB/s, 4 reading 64 KiB/s, 4 at full speed, 75 s. Counters per
//                               class: 8 MiB answers 200, 5xx, other, none; the least read (MiB)
//                               and, paced, the least share of what the pace allows; sessions
//                               ended; for stalled ones the longest time from the last read to the
//                               session's end (s). Also ids answered twice, the peak RssAnon growth
//                               and the quiet figures; the label counts reconnects and warnings
//   BM_TunnelSendsWhileNotReading  a broker reads nothing for 45 s while it sends 80 GETs of 8 MiB
//                               and 20 POSTs of 40 MiB over 93 s, and reads again after the 45 s. Counters within 120 s of
//                               that: answers 200, 405, other (refusals), none, ids answered twice,
//                               whether its session was kept, the seconds the sends took
//   BM_TunnelManyReading/a/f/s/i  a applications whose brokers read all they are sent, each asked
//                               VELK_BENCH_ANSWERS (default 400) GETs of s KiB (1 or 1024), f at a
//                               time, beside i published applications asked nothing (each tunnel's
//                               part of the shared room is smaller the more there are). Counters:
//                               answers a second, answers other than 200, the daemon's CPU time
//                               per answer (µs)
//   BM_TunnelSmallAnswers/k     k applications, their brokers reading as fast as the daemon sends,
//                               each keeping 8 GETs of 1 KiB (+-12.5 %, ten files, ids of 4 to 40
//                               characters) in flight until VELK_BENCH_ANSWERS (default 1500) have
//                               come on every tunnel after 200 each of warm-up; VELK_BENCH_ROUNDS
//                               (default 3) rounds, each with a fresh daemon. Counters (medians of
//                               the rounds): the daemon's CPU time per answer (us), its minor page
//                               faults per answer, answers per second, and the answers that were
//                               not 200. With VELK_BENCH_BASE_DAEMON (another build's daemon) each
//                               round runs it too, the two taking turns going first, and the same
//                               figures come with "base_" before them, with the medians of each
//                               round's ratio (cpu_ratio, faults_ratio); each round's figures go
//                               to stderr
//   VELK_BENCH_DAEMON           the velk-daemon binary to run (default: this build's)
//   VELK_BENCH_DAEMON_CPUS      a CPU list ("4-7"): every case runs its daemons on those CPUs only,
//                               apart from the fake cloud and brokers of the bench process
//   VELK_BENCH_FLOOD_SECONDS    measured time of the shell flood (default 30)
//   VELK_BENCH_ARTIFACT_MIB     artifact size (default 500)
//   VELK_BENCH_LOG_DIR          the tunnel cases keep the daemon's output there, one file a case
//
//   build-bench/bench/hostile_peers_bench --benchmark_filter=BM_ArtifactFetchMemory
//   build-bench/bench/hostile_peers_bench --benchmark_filter=BM_CommandsWhileShellsFlood
//   build-rel/bench/hostile_peers_bench --benchmark_filter=BM_TunnelFlood
//   build-rel/bench/hostile_peers_bench --benchmark_filter=BM_TunnelFloodMany
//   VELK_BENCH_DAEMON=<baseline velk-daemon> build-rel/bench/hostile_peers_bench --benchmark_filter=BM_TunnelManyReading
//   VELK_BENCH_BASE_DAEMON=<other build>/src/daemon/velk-daemon build-rel/bench/hostile_peers_bench
//     --benchmark_filter=BM_TunnelSmallAnswers
//   VELK_BENCH_DAEMON=<other build>/src/daemon/velk-daemon build-rel/bench/hostile_peers_bench
//     --benchmark_filter='BM_TunnelLargeAnswersByPace|BM_TunnelSendsWhileNotReading'
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/fake_update_server.h"
#include "testing/raw_socket.h"
#include "testing/shell_fixtures.h"
#include "testing/status_peak.h"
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
  // On CPUs of its own, the daemon's time does not hang on whether the kernel wakes a peer's
  // thread on the daemon's CPU or on another, which follows the load of the moment; a real cloud
  // and its brokers are remote.
  if (const char* cpus = std::getenv("VELK_BENCH_DAEMON_CPUS"); cpus && *cpus) {
    daemon.launched_through({"/usr/bin/taskset", "-c", cpus});
  }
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

// --- Tunnel floods ---

using SteadyClock = std::chrono::steady_clock;

double ms_since(SteadyClock::time_point from) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

std::string tunnel_request(const std::string& id, const std::string& path, const std::string& headers = "") {
  return R"({"type":"http.request","requestId":")" + id + R"(","method":"GET","path":")" + path +
         R"(","query":"","headers":{)" + headers + R"(},"bodyLength":0})";
}

// The time a whole GET "/" on `port` took, or -1 when none came within 30 s.
double direct_get_ms(std::uint16_t port) {
  const auto begun = SteadyClock::now();
  const int fd = velk::testing::connect_loopback(port);
  if (fd < 0) return -1;
  bool closed = false;
  if (velk::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    while (!closed && ms_since(begun) < 30'000) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) closed = true;
    }
  }
  ::close(fd);
  return closed ? ms_since(begun) : -1;
}

// "http.response" frames of one session.
std::size_t answers_in(const velk::testing::BrokerSession& session) {
  std::size_t n = 0;
  for (const auto& frame : session.frames) {
    if (frame.kind == velk::testing::BrokerFrame::Kind::Text && frame.payload.starts_with(R"({"type":"http.response")")) ++n;
  }
  return n;
}

// The frames of flood `which` after the 80 large GETs, and how many answers they are owed.
std::pair<std::vector<std::string>, std::size_t> flood_frames(int which) {
  std::vector<std::string> frames;
  const auto many_values = [](std::size_t count) {
    std::string values = R"("x-empty":[)";
    values.reserve(values.size() + count * 3);
    for (std::size_t i = 0; i < count; ++i) values += i ? R"(,"")" : R"("")";
    return values + "]";
  };
  switch (which) {
    case 0:
      for (int i = 0; i < 200'000; ++i) frames.push_back(tunnel_request("s" + std::to_string(i), "/index.html"));
      return {std::move(frames), frames.size()};
    case 1: frames.push_back(tunnel_request("v20m", "/index.html", many_values(20'000'000))); return {std::move(frames), 1};
    case 2: frames.push_back(tunnel_request("v5m", "/index.html", many_values(5'000'000))); return {std::move(frames), 1};
    case 3: {
      std::string names;
      for (int i = 0; i < 2'000'000; ++i) names += (i ? R"(,"x)" : R"("x)") + std::to_string(i) + R"(":[""])";
      frames.push_back(tunnel_request("n2m", "/index.html", names));
      return {std::move(frames), 1};
    }
    case 4:
      for (int i = 0; i < 16; ++i) {
        frames.push_back(tunnel_request(std::to_string(i) + std::string(30 * 1024 * 1024, 'i'), "/index.html"));
      }
      return {std::move(frames), 16};
    default:
      for (int i = 0; i < 2'000'000; ++i) frames.emplace_back(R"({"type":"ping"})");
      return {std::move(frames), 0};
  }
}

// The daemon under measure: VELK_BENCH_DAEMON names another build's (a baseline), else this one's.
std::filesystem::path bench_daemon() {
  const char* program = std::getenv("VELK_BENCH_DAEMON");
  return program && *program ? std::filesystem::path(program) : velk::testing::DaemonProcess::daemon_binary();
}

// The fake broker, every session of it stalled: it reads 64 KiB and then nothing. Its reader would
// wait to write a pong behind the flood's sender, which waits for the daemon to read, which waits
// for the broker to read, so it answers no ping. Frames are kept without their bodies.
velk::testing::FakeTunnelBroker& stalled_broker(velk::testing::FakeCloud& cloud) {
  auto& broker = cloud.tunnel_broker();
  velk::testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  stalled.answer_pings = false;
  broker.set_default_script(stalled);
  broker.condense_texts([](std::string_view text) {
    const auto body = text.find(R"(,"bodyBase64")");
    return std::string(text.substr(0, std::min<std::size_t>(body, 200)));
  });
  return broker;
}

void BM_TunnelFlood(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    velk::testing::TempDir dir("velk-tunnel-flood-bench");
    velk::testing::FakeCloud cloud;
    velk::testing::DaemonProcess daemon(bench_daemon());
    prepare(dir, cloud, daemon);
    dir.write("home/.velk_data/Projects/demo/index.html", "flooded");
    dir.write("home/.velk_data/Projects/demo/big.bin", std::string(8 * 1024 * 1024, 'b'));
    dir.write("home/.velk_data/Projects/probe/index.html", "probe");
    cloud.set_default("GET /api/v1/devices/{}/tunnels",
                      FakeCloudResponse::json(
                          200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"a","visibility":"public",)"
                               R"("localPort":3000,"projectSlug":"demo"},{"tunnelId":"t-2","applicationId":"app-2",)"
                               R"("publicSlug":"b","visibility":"public","localPort":3000,"projectSlug":"probe"}]})"));
    auto& broker = stalled_broker(cloud);
    daemon.env("ONDREL_HOME", (dir / "home").string()).env("VELK_LOG", "info,velk_tunnel::tunnel_client=warn");
    daemon.start();
    // Both sessions, and the probe application's local port.
    std::size_t flooded = 0, probe = 0;
    const bool upgraded = broker.wait_for(
        [&](const auto& s) {
          if (s.size() < 2) return false;
          for (std::size_t i = 0; i < s.size(); ++i) {
            (s[i].upgrade.target.ends_with("applicationId=app-1") ? flooded : probe) = i;
          }
          return !s[0].frames.empty() && !s[1].frames.empty();
        },
        60s);
    static const std::regex kProbePort("started local app server .*project_dir=\\S*/probe .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::smatch port_match;
    std::string out;
    for (int i = 0; i < 300 && !std::regex_search(out = daemon.stdout_so_far(), port_match, kProbePort); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (!upgraded || port_match.empty()) {
      state.SkipWithError("the applications were not published");
      break;
    }
    const auto probe_port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
    broker.resume_reading(probe);
    std::this_thread::sleep_for(3s);
    const double idle = velk::testing::process_status_kib(daemon.pid(), "RssAnon");

    for (int i = 0; i < 80; ++i) broker.send_text(flooded, tunnel_request("big" + std::to_string(i), "/big.bin"));
    broker.wait_for([&](const auto& s) { return s[flooded].reading_stopped; }, 60s);
    auto [frames, owed] = flood_frames(which);
    owed += 80;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      for (const auto& frame : frames) {
        if (!broker.send_text(flooded, frame)) break;
      }
      sent = true;
    });
    // The daemon's memory is sampled apart from the probes, which a busy worker holds up.
    std::atomic<bool> sampling{true}, stalling{true};
    std::atomic<double> stalled_peak{idle}, peak{idle};
    std::thread sampler([&] {
      while (sampling) {
        const double now = velk::testing::process_status_kib(daemon.pid(), "RssAnon");
        peak = std::max(peak.load(), now);
        if (stalling) stalled_peak = std::max(stalled_peak.load(), now);
        std::this_thread::sleep_for(20ms);
      }
    });
    double direct_ms = 0, tunnel_ms = 0;
    int probes = 0;
    const auto stall_began = SteadyClock::now();
    auto next_probe = stall_began;
    std::optional<SteadyClock::time_point> stall_end;
    while (!stall_end || SteadyClock::now() < *stall_end) {
      if (!stall_end && (sent || ms_since(stall_began) > 40'000)) stall_end = SteadyClock::now() + 5s;
      if (SteadyClock::now() >= next_probe) {
        next_probe += 1s;
        const double direct = direct_get_ms(probe_port);
        direct_ms = std::max(direct_ms, direct < 0 ? 30'000 : direct);
        const std::string id = "probe" + std::to_string(++probes);
        const auto asked = SteadyClock::now();
        broker.send_text(probe, tunnel_request(id, "/"));
        const bool relayed = broker.wait_for(
            [&](const auto& s) {
              for (const auto& f : s[probe].frames) {
                if (f.payload.find(R"("requestId":")" + id + "\"") != std::string::npos) return true;
              }
              return false;
            },
            30s);
        tunnel_ms = std::max(tunnel_ms, relayed ? ms_since(asked) : 30'000);
      }
      std::this_thread::sleep_for(50ms);
    }
    stalling = false;
    broker.resume_reading(flooded);
    const bool answered =
        broker.wait_for([&](const auto& s) { return answers_in(s[flooded]) >= owed || s[flooded].ended; }, 600s);
    sampling = false;
    sampler.join();
    sender.join();
    std::this_thread::sleep_for(30s);
    const double after = velk::testing::process_status_kib(daemon.pid(), "RssAnon");
    const auto sessions = broker.sessions();
    std::size_t pongs = 0;
    for (const auto& text : sessions[flooded].texts()) pongs += text == R"({"type":"pong"})";
    std::string ends;
    if (sessions[flooded].ended) {
      // Why the flooded tunnel ended, as the daemon logged it.
      const std::string logged = daemon.stdout_so_far();
      for (std::size_t at = logged.find("forcing reconnect"); at != std::string::npos && ends.size() < 600;
           at = logged.find("forcing reconnect", at + 1)) {
        const auto begin = logged.rfind('\n', at);
        ends += logged.substr(begin == std::string::npos ? 0 : begin + 1, logged.find('\n', at) - begin) + " ";
      }
    }
    daemon.stop(SIGKILL, 0ms);
    state.counters["idle_MiB"] = idle / 1024;
    state.counters["growth_stalled_MiB"] = (stalled_peak.load() - idle) / 1024;
    state.counters["growth_peak_MiB"] = (peak.load() - idle) / 1024;
    state.counters["after_30s_MiB"] = (after - idle) / 1024;
    state.counters["probe_direct_max_ms"] = direct_ms;
    state.counters["probe_tunnel_max_ms"] = tunnel_ms;
    state.counters["answered"] = static_cast<double>(answers_in(sessions[flooded]));
    state.counters["owed"] = static_cast<double>(owed);
    state.counters["pongs"] = static_cast<double>(pongs);
    state.counters["tunnel_ended"] = sessions[flooded].ended ? 1 : 0;
    state.SetLabel((answered ? "all answered " : "not all answered ") + ends);
  }
}
BENCHMARK(BM_TunnelFlood)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The quiet applications' files: "/" (small) and three larger ones, by the size they are asked in.
struct QuietFile {
  const char* path;
  std::size_t bytes;
};
constexpr QuietFile kQuietFiles[] = {{"/half.bin", 512 * 1024}, {"/two.bin", 2 * 1024 * 1024}, {"/six.bin", 6 * 1024 * 1024}};

// The status of a tunnel's relayed answer for `id`, or 0 while none has come.
int relayed_status(const velk::testing::BrokerSession& session, const std::string& id) {
  static const std::regex kStatus(R"re("statusCode":([0-9]+))re");
  for (const auto& f : session.frames) {
    if (f.payload.find(R"("requestId":")" + id + "\"") == std::string::npos) continue;
    std::smatch m;
    return std::regex_search(f.payload, m, kStatus) ? std::stoi(m[1]) : -1;
  }
  return 0;
}

// A flood of a broker's session from a thread of its own: 80 GETs of 8 MiB, then 200,000 small
// GETs; `done` counts the floods sent.
std::thread flood(velk::testing::FakeTunnelBroker& broker, std::size_t session, std::atomic<std::size_t>& done) {
  return std::thread([&broker, &done, session] {
    for (int n = 0; n < 80; ++n) {
      if (!broker.send_text(session, tunnel_request("big" + std::to_string(n), "/big.bin"))) break;
    }
    for (int n = 0; n < 200'000; ++n) {
      if (!broker.send_text(session, tunnel_request("s" + std::to_string(n), "/index.html"))) break;
    }
    ++done;
  });
}

// The quiet applications asked once a second while others flood: four of them "/" and three others
// a file of each larger size, all at once; a round ends when all are answered (30 s at most).
struct QuietRounds {
  double small_ms = 0;
  std::array<double, std::size(kQuietFiles)> large_ms{};
  int not_ok = 0;
  int rounds = 0;
  std::size_t next_quiet = 0;

  void ask(velk::testing::FakeTunnelBroker& broker, const std::vector<std::size_t>& quiet) {
    ++rounds;
    // The quiet brokers answer no ping (the script all sessions share): a ping of theirs keeps
    // each quiet tunnel from ending for idleness while rounds wait.
    for (const std::size_t session : quiet) broker.send_text(session, R"({"type":"ping"})");
    struct Asked {
      std::size_t session;
      std::string id;
      int kind;  // -1: small, else kQuietFiles
      double ms = -1;
    };
    std::vector<Asked> asked;
    for (int k = -1; k < static_cast<int>(std::size(kQuietFiles)); ++k) {
      for (int n = 0; n < (k < 0 ? 4 : 1); ++n) {
        const std::size_t session = quiet[next_quiet++ % quiet.size()];
        asked.push_back({session, fmt::format("q{}-{}-{}", rounds, k + 1, n), k});
      }
    }
    const auto sent = SteadyClock::now();
    for (const auto& a : asked) broker.send_text(a.session, tunnel_request(a.id, a.kind < 0 ? "/" : kQuietFiles[a.kind].path));
    broker.wait_for(
        [&](const auto& s) {
          bool all = true;
          for (auto& a : asked) {
            if (a.ms >= 0) continue;
            const int status = relayed_status(s[a.session], a.id);
            if (status == 0) {
              all = false;
              continue;
            }
            a.ms = ms_since(sent);
            if (status != 200) ++not_ok;
          }
          return all;
        },
        30s);
    for (auto& a : asked) {
      if (a.ms < 0) {
        a.ms = 30'000;
        ++not_ok;
      }
      (a.kind < 0 ? small_ms : large_ms[a.kind]) = std::max(a.kind < 0 ? small_ms : large_ms[a.kind], a.ms);
    }
  }

  // A round each second while `go_on` holds.
  void ask_each_second(velk::testing::FakeTunnelBroker& broker, const std::vector<std::size_t>& quiet,
                       const std::function<bool()>& go_on) {
    auto next_round = SteadyClock::now();
    while (go_on()) {
      if (SteadyClock::now() < next_round) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      next_round += 1s;
      ask(broker, quiet);
    }
  }

  void count(benchmark::State& state) const {
    state.counters["quiet_small_max_ms"] = small_ms;
    state.counters["quiet_half_MiB_max_ms"] = large_ms[0];
    state.counters["quiet_2_MiB_max_ms"] = large_ms[1];
    state.counters["quiet_6_MiB_max_ms"] = large_ms[2];
    state.counters["quiet_not_200"] = not_ok;
    state.counters["rounds"] = rounds;
  }
};

// A device publishing `stalled` applications whose brokers stop reading and `quiet` ones whose
// brokers read; their sessions once all are upgraded.
struct ManyTunnels {
  ManyTunnels(const char* prefix, std::size_t stalled_count, std::size_t quiet_count,
              const std::function<void(velk::testing::FakeCloud&)>& script)
      : dir(prefix), daemon(bench_daemon()), stalled(stalled_count), quiet(quiet_count) {
    prepare(dir, cloud, daemon);
    // Telemetry every 5 s, so that its gaps show a tick held up.
    daemon.args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
    std::string tunnels = R"({"tunnels":[)";
    const std::string big(8 * 1024 * 1024, 'b');
    for (std::size_t i = 0; i < stalled + quiet; ++i) {
      const bool flooded = i < stalled;
      const std::string project = (flooded ? "demo" : "probe") + std::to_string(i);
      dir.write("home/.velk_data/Projects/" + project + "/index.html", flooded ? "flooded" : "probe");
      if (flooded) dir.write("home/.velk_data/Projects/" + project + "/big.bin", big);
      for (const auto& file : kQuietFiles) {
        if (!flooded && stalled > 0) dir.write("home/.velk_data/Projects/" + project + file.path, std::string(file.bytes, 'q'));
      }
      if (!flooded) dir.write("home/.velk_data/Projects/" + project + "/kib.bin", std::string(1024, 'k'));
      if (!flooded) dir.write("home/.velk_data/Projects/" + project + "/mib.bin", std::string(1024 * 1024, 'm'));
      tunnels += fmt::format(R"({}{{"tunnelId":"t-{}","applicationId":"app-{}","publicSlug":"s{}","visibility":"public",)"
                             R"("localPort":3000,"projectSlug":"{}"}})",
                             i ? "," : "", i, i, i, project);
    }
    cloud.set_default("GET /api/v1/devices/{}/tunnels", FakeCloudResponse::json(200, tunnels + "]}"));
    script(cloud);
    daemon.env("ONDREL_HOME", (dir / "home").string()).env("VELK_LOG", "info,velk_tunnel::tunnel_client=warn");
    daemon.start();
  }

  // Each application's session; false when not all were published within 120 s.
  bool wait_for_sessions() {
    session_of.resize(stalled + quiet);
    return broker().wait_for(
        [&](const auto& s) {
          if (s.size() < stalled + quiet) return false;
          for (std::size_t i = 0; i < s.size(); ++i) {
            const auto& target = s[i].upgrade.target;
            const auto at = target.rfind("applicationId=app-");
            if (at == std::string::npos) return false;
            session_of[std::stoul(target.substr(at + 18))] = i;
            if (s[i].frames.empty()) return false;
          }
          return true;
        },
        120s);
  }

  velk::testing::FakeTunnelBroker& broker() { return cloud.tunnel_broker(); }
  // The daemon's CPU time so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(daemon.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  velk::testing::TempDir dir;
  velk::testing::FakeCloud cloud;
  velk::testing::DaemonProcess daemon;
  std::size_t stalled;
  std::size_t quiet;
  std::vector<std::size_t> session_of;
};

// The daemon's RssAnon sampled every 20 ms from a thread of its own: what it was when sampling
// began, and its peak since.
class RssPeak : public velk::testing::StatusPeak {
 public:
  explicit RssPeak(pid_t pid) : StatusPeak(pid, "RssAnon") {}
  double idle_mib() const { return before() / 1024; }
  double growth_mib() const { return (peak() - before()) / 1024; }
};

// The daemon's "forcing reconnect" warnings, counted by reason.
std::string reconnect_reasons(const std::string& log) {
  std::map<std::string, int> ends;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("forcing reconnect");
    if (at == std::string::npos) continue;
    const auto from = line.find("tunnel WebSocket");
    ++ends[line.substr(from == std::string::npos ? 0 : from, at - (from == std::string::npos ? 0 : from))];
  }
  std::string label;
  for (const auto& [message, count] : ends) label += fmt::format("{} x {}; ", count, message);
  return label;
}

// The daemon's warnings, counted by the first 60 characters of their message.
std::string warnings_by_message(const std::string& log) {
  std::map<std::string, int> warnings;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" WARN ");
    if (at == std::string::npos) continue;
    const auto text = line.substr(at + 6);
    const auto colon = text.find(": ");
    ++warnings[text.substr(colon == std::string::npos ? 0 : colon + 2, 60)];
  }
  std::string label;
  for (const auto& [message, count] : warnings) label += fmt::format("{} x {}; ", count, message);
  return label;
}

// With VELK_BENCH_LOG_DIR, the daemon's output is kept there as `name`.log, to read after the run.
void keep_log(const velk::testing::DaemonProcess& daemon, const std::string& name) {
  const char* folder = std::getenv("VELK_BENCH_LOG_DIR");
  if (!folder || !*folder) return;
  std::ofstream(std::filesystem::path(folder) / (name + ".log")) << daemon.stdout_so_far();
}

void BM_TunnelFloodMany(benchmark::State& state) {
  const auto stalled_count = static_cast<std::size_t>(state.range(0));
  const auto quiet_count = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    ManyTunnels device("velk-tunnel-flood-many-bench", stalled_count, quiet_count,
                       [](velk::testing::FakeCloud& cloud) { stalled_broker(cloud); });
    auto& broker = device.broker();
    if (!device.wait_for_sessions()) {
      state.SkipWithError("the applications were not published");
      break;
    }
    std::vector<std::size_t> quiet;
    for (std::size_t i = stalled_count; i < stalled_count + quiet_count; ++i) {
      quiet.push_back(device.session_of[i]);
      broker.resume_reading(device.session_of[i]);
    }
    std::this_thread::sleep_for(3s);
    const double idle = velk::testing::process_status_kib(device.daemon.pid(), "RssAnon");
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{idle};
    std::atomic<double> telemetry_gap{0};
    std::thread sampler([&] {
      std::size_t posts = device.cloud.request_count("POST /api/v1/devices/{}/telemetry");
      auto last_post = SteadyClock::now();
      while (sampling) {
        peak = std::max(peak.load(), velk::testing::process_status_kib(device.daemon.pid(), "RssAnon"));
        const std::size_t now_posts = device.cloud.request_count("POST /api/v1/devices/{}/telemetry");
        if (now_posts > posts) {
          posts = now_posts;
          last_post = SteadyClock::now();
        }
        telemetry_gap = std::max(telemetry_gap.load(), ms_since(last_post));
        std::this_thread::sleep_for(20ms);
      }
    });
    // Each flooded broker: 80 GETs of 8 MiB, then 200,000 small GETs, from a thread of its own.
    std::atomic<std::size_t> senders_done{0};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < stalled_count; ++i) {
      senders.push_back(flood(broker, device.session_of[i], senders_done));
    }
    // Once a second, while the floods go on: small GETs to four quiet applications and one of each
    // larger file to three others, all at once; the round ends when all are answered (30 s at most).
    QuietRounds quiet_rounds;
    const auto stall_began = SteadyClock::now();
    std::optional<SteadyClock::time_point> stall_end;
    quiet_rounds.ask_each_second(broker, quiet, [&] {
      if (!stall_end && (senders_done == stalled_count || ms_since(stall_began) > 60'000)) {
        stall_end = SteadyClock::now() + 5s;
      }
      return !stall_end || SteadyClock::now() < *stall_end;
    });
    sampling = false;
    sampler.join();
    const auto sessions = broker.sessions();
    std::size_t ended = 0;
    for (std::size_t i = 0; i < stalled_count; ++i) ended += sessions[device.session_of[i]].ended;
    // What the daemon warned of, by message, when a quiet answer failed.
    if (quiet_rounds.not_ok > 0) state.SetLabel(warnings_by_message(device.daemon.stdout_so_far()).substr(0, 1500));
    device.daemon.stop(SIGKILL, 0ms);
    broker.stop();
    for (auto& sender : senders) sender.join();
    state.counters["idle_MiB"] = idle / 1024;
    state.counters["growth_peak_MiB"] = (peak.load() - idle) / 1024;
    quiet_rounds.count(state);
    state.counters["telemetry_gap_max_ms"] = telemetry_gap.load();
    state.counters["flooded_ended"] = static_cast<double>(ended);
  }
}
BENCHMARK(BM_TunnelFloodMany)
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({1, 63})
    ->Args({8, 117})
    ->Args({32, 32})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// `apps` applications serving the same files (hard links of one copy): "/", big.bin of 8 MiB and
// the quiet applications' files; telemetry every 5 s.
struct SharedFilesDevice {
  SharedFilesDevice(const char* prefix, std::size_t app_count) : dir(prefix), daemon(bench_daemon()), apps(app_count) {
    prepare(dir, cloud, daemon);
    daemon.args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"});
    const auto files = dir.mkdir("files");
    dir.write("files/index.html", "app");
    dir.write("files/big.bin", std::string(8 * 1024 * 1024, 'b'));
    for (const auto& file : kQuietFiles) dir.write("files" + std::string(file.path), std::string(file.bytes, 'q'));
    std::string tunnels = R"({"tunnels":[)";
    for (std::size_t i = 0; i < apps; ++i) {
      const auto project = dir.mkdir("home/.velk_data/Projects/app" + std::to_string(i));
      for (const auto& name : {"index.html", "big.bin", "half.bin", "two.bin", "six.bin"}) {
        std::filesystem::create_hard_link(files / name, project / name);
      }
      tunnels += fmt::format(R"({}{{"tunnelId":"t-{}","applicationId":"app-{}","publicSlug":"s{}","visibility":"public",)"
                             R"("localPort":3000,"projectSlug":"app{}"}})",
                             i ? "," : "", i, i, i, i);
    }
    cloud.set_default("GET /api/v1/devices/{}/tunnels", FakeCloudResponse::json(200, tunnels + "]}"));
  }

  // Starts the daemon, its brokers' sessions scripted by the order they connect in: `scripts`, then
  // sessions that read all they are sent (reconnected ones too). False when not every application
  // was published within 180 s.
  bool start(const std::vector<velk::testing::BrokerScript>& scripts) {
    auto& sessions = broker();
    sessions.set_default_script({});
    for (const auto& script : scripts) sessions.script(script);
    daemon.env("ONDREL_HOME", (dir / "home").string()).env("VELK_LOG", "info,velk_tunnel::tunnel_client=warn");
    daemon.start();
    return sessions.wait_for(
        [&](const auto& s) {
          return s.size() >= apps && std::all_of(s.begin(), s.begin() + apps, [](const auto& x) { return !x.frames.empty(); });
        },
        180s);
  }

  velk::testing::FakeTunnelBroker& broker() { return cloud.tunnel_broker(); }

  velk::testing::TempDir dir;
  velk::testing::FakeCloud cloud;
  velk::testing::DaemonProcess daemon;
  std::size_t apps;
};

// 125 applications, each serving the same files (hard links of one copy), their brokers by the
// order they connect in: 16 stall and are flooded as in BM_TunnelFloodMany, 8 read 64 KiB/s and 8
// read 16 KiB every 3.5 s while flooded the same way, 2 read all they are sent while flooded
// (tenants flooding their own), and the rest are quiet and asked as in BM_TunnelFloodMany. Counters:
// the slow brokers' sessions ended (none should be), the daemon's peak RssAnon growth over idle,
// the slowest quiet answer of each size and those other than 200.
void BM_TunnelFloodSlowReaders(benchmark::State& state) {
  constexpr std::size_t kApps = 125, kStalled = 16, kSlow64 = 8, kSlow16 = 8, kTenants = 2;
  constexpr std::size_t kFlooded = kStalled + kSlow64 + kSlow16 + kTenants;
  for (auto _ : state) {
    SharedFilesDevice device("velk-tunnel-slow-readers-bench", kApps);
    auto& broker = stalled_broker(device.cloud);
    std::vector<velk::testing::BrokerScript> scripts;
    for (std::size_t i = 0; i < kFlooded; ++i) {
      velk::testing::BrokerScript script;
      script.answer_pings = false;
      if (i < kStalled) {
        script.read_limit = 64 * 1024;
      } else if (i < kStalled + kSlow64) {
        script.read_rate = 64 * 1024;
      } else if (i < kStalled + kSlow64 + kSlow16) {
        script.read_rate = 16 * 1024 * 1000 / 3500;
        script.read_every = 3500ms;
      }
      scripts.push_back(script);
    }
    if (!device.start(scripts)) {
      state.SkipWithError("the applications were not published");
      break;
    }
    std::vector<std::size_t> quiet;
    for (std::size_t i = kFlooded; i < kApps; ++i) quiet.push_back(i);
    std::this_thread::sleep_for(3s);
    RssPeak rss(device.daemon.pid());
    std::atomic<std::size_t> senders_done{0};
    std::vector<std::thread> senders;
    for (std::size_t session = 0; session < kFlooded; ++session) {
      senders.push_back(flood(broker, session, senders_done));
    }
    QuietRounds quiet_rounds;
    const auto until = SteadyClock::now() + std::chrono::seconds(env_number("VELK_BENCH_FLOOD_SECONDS", 90));
    quiet_rounds.ask_each_second(broker, quiet, [&] { return SteadyClock::now() < until; });
    rss.stop();
    const auto sessions = broker.sessions();
    std::size_t slow64_ended = 0, slow16_ended = 0, stalled_ended = 0;
    for (std::size_t i = 0; i < kStalled + kSlow64 + kSlow16; ++i) {
      (i < kStalled ? stalled_ended : i < kStalled + kSlow64 ? slow64_ended : slow16_ended) += sessions[i].ended;
    }
    state.SetLabel(reconnect_reasons(device.daemon.stdout_so_far()).substr(0, 1500));
    keep_log(device.daemon, "flood-slow-readers");
    device.daemon.stop(SIGKILL, 0ms);
    broker.stop();
    for (auto& sender : senders) sender.join();
    state.counters["idle_MiB"] = rss.idle_mib();
    state.counters["growth_peak_MiB"] = rss.growth_mib();
    state.counters["slow64_ended"] = static_cast<double>(slow64_ended);
    state.counters["slow16_ended"] = static_cast<double>(slow16_ended);
    state.counters["stalled_ended"] = static_cast<double>(stalled_ended);
    quiet_rounds.count(state);
  }
}
BENCHMARK(BM_TunnelFloodSlowReaders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The answers a broker takes, by request id: the status of each (more than one when an id was
// answered twice) and the size of its message. The broker keeps of each text its head alone.
class AnswerLog {
 public:
  struct Answers {
    std::vector<int> statuses;
    std::size_t bytes = 0;
  };
  using ById = std::map<std::string, Answers>;

  void listen(velk::testing::FakeTunnelBroker& broker) {
    broker.condense_texts([book = book_](std::string_view text) {
      const auto head = text.substr(0, std::min<std::size_t>(text.find(R"(,"bodyBase64")"), 200));
      if (head.starts_with(R"({"type":"http.response")")) book->note(head, text.size());
      return std::string(head);
    });
  }
  ById snapshot() const {
    std::lock_guard lock(book_->mu);
    return book_->by_id;
  }
  std::size_t answered(const std::vector<std::string>& ids) const {
    std::lock_guard lock(book_->mu);
    return static_cast<std::size_t>(std::ranges::count_if(ids, [&](const auto& id) { return book_->by_id.contains(id); }));
  }

 private:
  struct Book {
    void note(std::string_view head, std::size_t size) {
      constexpr std::string_view kId = R"("requestId":")", kStatus = R"("statusCode":)";
      const auto id_at = head.find(kId);
      const auto status_at = head.find(kStatus);
      if (id_at == std::string_view::npos || status_at == std::string_view::npos) return;
      const auto id_from = id_at + kId.size();
      const std::string id(head.substr(id_from, head.find('"', id_from) - id_from));
      const int status = std::atoi(std::string(head.substr(status_at + kStatus.size(), 3)).c_str());
      std::lock_guard lock(mu);
      auto& answers = by_id[id];
      answers.statuses.push_back(status);
      answers.bytes += size;
    }
    std::mutex mu;
    ById by_id;
  };
  // Shared with the broker's readers, which may outlive this.
  std::shared_ptr<Book> book_ = std::make_shared<Book>();
};

// When each of the first `count` sessions stopped reading (its script's read limit reached), as
// the broker tells of it, watched from a thread of its own.
class StallWatch {
 public:
  StallWatch(velk::testing::FakeTunnelBroker& broker, std::size_t count)
      : stopped_at_(count), thread_([this, &broker] {
          while (!stop_) {
            broker.wait_for(
                [this](const auto& s) {
                  for (std::size_t i = 0; i < stopped_at_.size() && i < s.size(); ++i) {
                    if (s[i].reading_stopped && !stopped_at_[i]) stopped_at_[i] = SteadyClock::now();
                  }
                  return stop_.load();
                },
                200ms);
          }
        }) {}
  ~StallWatch() { stop(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The times seen; stops watching.
  const std::vector<std::optional<SteadyClock::time_point>>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return stopped_at_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::optional<SteadyClock::time_point>> stopped_at_;
  std::thread thread_;
};

// Brokers of one pace, each asking 16 GETs of 8 MiB at once, as a page of large assets does.
struct PaceClass {
  std::string name;
  std::size_t count;
  velk::testing::BrokerScript script;
};

struct PaceMix {
  std::size_t apps;
  std::vector<PaceClass> classes;  // the first sessions to connect, in this order; the rest are quiet
  std::size_t seconds;
};

PaceMix pace_mix(std::int64_t which) {
  velk::testing::BrokerScript stalled, full, mib1, kib64;
  stalled.read_limit = 64 * 1024;
  stalled.answer_pings = false;
  mib1.read_rate = 1024 * 1024;
  kib64.read_rate = 64 * 1024;
  if (which == 0) return {125, {{"stalled", 16, stalled}, {"full", 2, full}}, 90};
  return {32, {{"mib1", 4, mib1}, {"kib64", 4, kib64}, {"full", 4, full}}, 75};
}

constexpr std::size_t kLargeAsks = 16;

std::string large_id(std::size_t session, std::size_t n) { return fmt::format("L{}-{}", session, n); }

// Brokers of different paces side by side, each asking 16 GETs of 8 MiB at once, beside quiet
// applications asked as in BM_TunnelFloodMany, for VELK_BENCH_FLOOD_SECONDS (by default the mix's):
//   0: 125 applications, 16 brokers that stop reading after 64 KiB and 2 reading at full speed;
//      90 s
//   1: 32 applications, 4 brokers reading 1 MiB/s, 4 reading 64 KiB/s, 4 at full speed; 75 s
// Counters per class, at the end of the measured time: the 8 MiB answers 200, 5xx, of another
// status, and none yet; ids answered more than once; the least any broker of the class read (MiB;
// of a paced one, its bytes, else its whole answers), and for a paced class the least share of what
// its pace allows over the measured time; sessions ended; for brokers that stop reading, the
// longest time from a broker's last read to its session's end (s; a session not ended by then
// counts up to the end, and is counted in `_not_ended`). Also the daemon's peak RssAnon growth and
// the quiet answers' figures; the label counts "forcing reconnect" by reason and the warnings.
void BM_TunnelLargeAnswersByPace(benchmark::State& state) {
  const auto mix = pace_mix(state.range(0));
  const auto seconds = std::chrono::seconds(env_number("VELK_BENCH_FLOOD_SECONDS", mix.seconds));
  std::vector<velk::testing::BrokerScript> scripts;
  for (const auto& pace : mix.classes) scripts.insert(scripts.end(), pace.count, pace.script);
  const std::size_t loud = scripts.size();
  for (auto _ : state) {
    SharedFilesDevice device("velk-tunnel-pace-bench", mix.apps);
    auto& broker = device.broker();
    AnswerLog answers;
    answers.listen(broker);
    if (!device.start(scripts)) {
      state.SkipWithError("the applications were not published");
      break;
    }
    std::vector<std::size_t> quiet;
    for (std::size_t i = loud; i < mix.apps; ++i) quiet.push_back(i);
    std::this_thread::sleep_for(3s);
    RssPeak rss(device.daemon.pid());
    StallWatch stalls(broker, loud);
    const auto before = broker.sessions();
    const auto began = SteadyClock::now();
    for (std::size_t session = 0; session < loud; ++session) {
      for (std::size_t n = 0; n < kLargeAsks; ++n) broker.send_text(session, tunnel_request(large_id(session, n), "/big.bin"));
    }
    const auto until = began + seconds;
    QuietRounds quiet_rounds;
    std::thread asker([&] { quiet_rounds.ask_each_second(broker, quiet, [&] { return SteadyClock::now() < until; }); });
    std::this_thread::sleep_until(until);
    const auto after = broker.sessions();
    const auto answered = answers.snapshot();
    const auto& stopped_at = stalls.stop();
    asker.join();
    rss.stop();
    const std::string log = device.daemon.stdout_so_far();
    keep_log(device.daemon, "large-answers-by-pace-" + std::to_string(state.range(0)));
    device.daemon.stop(SIGKILL, 0ms);
    broker.stop();

    const double measured = std::chrono::duration<double>(seconds).count();
    std::size_t first = 0, duplicates = 0;
    for (const auto& pace : mix.classes) {
      std::size_t ok = 0, server_error = 0, other = 0, none = 0, ended = 0, not_ended = 0;
      double read_min_mib = std::numeric_limits<double>::max(), share_min = read_min_mib, end_after_read_max = 0;
      for (std::size_t session = first; session < first + pace.count; ++session) {
        std::size_t bytes = 0;
        for (std::size_t n = 0; n < kLargeAsks; ++n) {
          const auto it = answered.find(large_id(session, n));
          if (it == answered.end()) {
            ++none;
            continue;
          }
          const int status = it->second.statuses.front();
          (status == 200 ? ok : status >= 500 && status < 600 ? server_error : other) += 1;
          duplicates += it->second.statuses.size() > 1;
          bytes += it->second.bytes;
        }
        if (pace.script.read_rate) {
          bytes = after[session].bytes_read - before[session].bytes_read;
          share_min = std::min(share_min, static_cast<double>(bytes) / (static_cast<double>(*pace.script.read_rate) * measured));
        }
        read_min_mib = std::min(read_min_mib, static_cast<double>(bytes) / (1024 * 1024));
        ended += after[session].ended;
        if (pace.script.read_limit) {
          const auto last_read = stopped_at[session].value_or(began);
          const auto end = after[session].ended && after[session].hung_up_at ? *after[session].hung_up_at : until;
          not_ended += !after[session].ended;
          end_after_read_max = std::max(end_after_read_max, std::chrono::duration<double>(end - last_read).count());
        }
      }
      first += pace.count;
      state.counters[pace.name + "_200"] = static_cast<double>(ok);
      state.counters[pace.name + "_5xx"] = static_cast<double>(server_error);
      state.counters[pace.name + "_other"] = static_cast<double>(other);
      state.counters[pace.name + "_none"] = static_cast<double>(none);
      state.counters[pace.name + "_read_min_MiB"] = read_min_mib;
      state.counters[pace.name + "_ended"] = static_cast<double>(ended);
      if (pace.script.read_rate) state.counters[pace.name + "_share_min"] = share_min;
      if (pace.script.read_limit) {
        state.counters[pace.name + "_end_after_read_max_s"] = end_after_read_max;
        state.counters[pace.name + "_not_ended"] = static_cast<double>(not_ended);
      }
    }
    state.counters["duplicates"] = static_cast<double>(duplicates);
    state.counters["idle_MiB"] = rss.idle_mib();
    state.counters["growth_peak_MiB"] = rss.growth_mib();
    quiet_rounds.count(state);
    state.SetLabel(("reconnects: " + reconnect_reasons(log) + "warnings: " + warnings_by_message(log)).substr(0, 2000));
  }
}
BENCHMARK(BM_TunnelLargeAnswersByPace)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// "http.request" of a POST with its body.
std::string post_request(const std::string& id, const std::string& path, std::size_t body_length,
                         const std::string& body_base64) {
  return R"({"type":"http.request","requestId":")" + id + R"(","method":"POST","path":")" + path +
         R"(","query":"","headers":{},"bodyLength":)" + std::to_string(body_length) + R"(,"bodyBase64":")" +
         body_base64 + R"("})";
}

// A broker that sends while it reads nothing: it stops reading after 64 KiB, sends 80 GETs of
// 8 MiB and 20 POSTs of 40 MiB (a POST after every four GETs), one each 0.93 s or as soon after as
// the daemon takes it, and reads again 45 s after its first request, while it still sends. It answers pings from its reader, whose pong waits
// behind a request being sent, as a peer on one connection does. Counters, 120 s after it reads
// again (or when all are answered): answers 200, 405, of another status (refusals), none, ids
// answered more than once, whether its session was kept (not ended, none new), the seconds the
// 100 sends took (-1: not all sent), and the daemon's peak RssAnon growth; the label gives the
// refusals by status, "forcing reconnect" by reason and the warnings.
void BM_TunnelSendsWhileNotReading(benchmark::State& state) {
  constexpr std::size_t kPostBytes = 40 * 1024 * 1024;
  // The Base64 of 40 MiB of zeros.
  std::string post_body;
  post_body.reserve((kPostBytes + 2) / 3 * 4);
  for (std::size_t i = 0; i < kPostBytes / 3; ++i) post_body += "AAAA";
  post_body += kPostBytes % 3 == 1 ? "AA==" : kPostBytes % 3 == 2 ? "AAA=" : "";
  for (auto _ : state) {
    AnswerLog answers;
    ManyTunnels device("velk-tunnel-sends-bench", 1, 0, [&](velk::testing::FakeCloud& cloud) {
      velk::testing::BrokerScript script;
      script.read_limit = 64 * 1024;
      cloud.tunnel_broker().set_default_script(script);
      answers.listen(cloud.tunnel_broker());
    });
    auto& broker = device.broker();
    if (!device.wait_for_sessions()) {
      state.SkipWithError("the application was not published");
      break;
    }
    const std::size_t session = device.session_of[0];
    std::this_thread::sleep_for(3s);
    RssPeak rss(device.daemon.pid());
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < 100; ++n) ids.push_back((n % 5 == 4 ? "post" : "get") + std::to_string(n));
    const auto began = SteadyClock::now();
    std::atomic<double> sent_s{-1};
    std::thread sender([&] {
      for (std::size_t n = 0; n < ids.size(); ++n) {
        std::this_thread::sleep_until(began + n * 930ms);
        const bool post = n % 5 == 4;
        if (!broker.send_text(session, post ? post_request(ids[n], "/upload", kPostBytes, post_body)
                                            : tunnel_request(ids[n], "/big.bin"))) {
          return;
        }
      }
      sent_s = ms_since(began) / 1000;
    });
    std::this_thread::sleep_until(began + 45s);
    broker.resume_reading(session);
    const auto reading = SteadyClock::now();
    broker.wait_for([&](const auto& s) { return s[session].ended || answers.answered(ids) == ids.size(); }, 120s);
    const auto answered = answers.snapshot();
    const auto sessions = broker.sessions();
    rss.stop();
    const std::string log = device.daemon.stdout_so_far();
    keep_log(device.daemon, "sends-while-not-reading");
    device.daemon.stop(SIGKILL, 0ms);
    broker.stop();
    sender.join();
    std::size_t ok = 0, not_allowed = 0, refused = 0, none = 0, duplicates = 0;
    std::map<int, int> refusals;
    for (const auto& id : ids) {
      const auto it = answered.find(id);
      if (it == answered.end()) {
        ++none;
        continue;
      }
      const int status = it->second.statuses.front();
      if (status == 200) {
        ++ok;
      } else if (status == 405) {
        ++not_allowed;
      } else {
        ++refused;
        ++refusals[status];
      }
      duplicates += it->second.statuses.size() > 1;
    }
    const bool kept = !sessions[session].ended && sessions.size() == 1;
    std::string label = "refusals: ";
    for (const auto& [status, count] : refusals) label += fmt::format("{} x {}; ", count, status);
    state.counters["answered_200"] = static_cast<double>(ok);
    state.counters["answered_405"] = static_cast<double>(not_allowed);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["none"] = static_cast<double>(none);
    state.counters["duplicates"] = static_cast<double>(duplicates);
    state.counters["tunnel_kept"] = kept ? 1 : 0;
    state.counters["ended_after_reading_s"] =
        sessions[session].ended && sessions[session].hung_up_at
            ? std::chrono::duration<double>(*sessions[session].hung_up_at - reading).count()
            : -1;
    state.counters["sent_s"] = sent_s.load();
    state.counters["growth_peak_MiB"] = rss.growth_mib();
    state.SetLabel((label + "reconnects: " + reconnect_reasons(log) + "warnings: " + warnings_by_message(log)).substr(0, 2000));
  }
}
BENCHMARK(BM_TunnelSendsWhileNotReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Brokers that read all they are sent: each of `apps` applications is asked VELK_BENCH_ANSWERS
// (default 400) GETs of a file of `kib` KiB, `in_flight` at a time. Counters: answers a second over
// all, answers other than 200, and the daemon's CPU time per answer (µs).
void BM_TunnelManyReading(benchmark::State& state) {
  const auto apps = static_cast<std::size_t>(state.range(0));
  const auto in_flight = static_cast<std::size_t>(state.range(1));
  const std::string path = state.range(2) == 1 ? "/kib.bin" : "/mib.bin";
  const std::size_t per_app = env_number("VELK_BENCH_ANSWERS", 400);
  const auto idle_apps = static_cast<std::size_t>(state.range(3));
  for (auto _ : state) {
    // Answers are counted as the broker takes them, and kept without their bodies.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> answered(apps, 0);
    std::size_t not_ok = 0;
    ManyTunnels device("velk-tunnel-many-reading-bench", 0, apps + idle_apps, [&](velk::testing::FakeCloud& cloud) {
      cloud.tunnel_broker().condense_texts([&](std::string_view text) {
        static const std::regex kAnswer(R"re("requestId":"r([0-9]+)-[0-9]+","statusCode":([0-9]+))re");
        std::match_results<std::string_view::const_iterator> m;
        const auto head = text.substr(0, 200);
        if (std::regex_search(head.begin(), head.end(), m, kAnswer)) {
          std::lock_guard lock(mu);
          ++answered.at(std::stoul(m[1].str()));
          if (m[2].str() != "200") ++not_ok;
          cv.notify_all();
        }
        return std::string(head);
      });
    });
    auto& broker = device.broker();
    if (!device.wait_for_sessions()) {
      state.SkipWithError("the applications were not published");
      break;
    }
    std::this_thread::sleep_for(3s);
    const double cpu_before = device.cpu_seconds();
    const auto began = SteadyClock::now();
    std::vector<std::thread> senders;
    for (std::size_t app = 0; app < apps; ++app) {
      senders.emplace_back([&, app, session = device.session_of[app]] {
        for (std::size_t sent = 0; sent < per_app; ++sent) {
          {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 60s, [&] { return sent < answered[app] + in_flight; })) return;
          }
          if (!broker.send_text(session, tunnel_request(fmt::format("r{}-{}", app, sent), path))) return;
        }
      });
    }
    for (auto& sender : senders) sender.join();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 120s, [&] {
        return std::all_of(answered.begin(), answered.end(), [&](std::size_t n) { return n >= per_app; });
      });
    }
    const double seconds = ms_since(began) / 1000;
    const double cpu = device.cpu_seconds() - cpu_before;
    std::size_t total = 0;
    {
      std::lock_guard lock(mu);
      for (const std::size_t n : answered) total += n;
    }
    device.daemon.stop(SIGKILL, 0ms);
    broker.stop();
    state.counters["answers_per_s"] = static_cast<double>(total) / seconds;
    state.counters["answers"] = static_cast<double>(total);
    state.counters["not_200"] = static_cast<double>(not_ok);
    state.counters["cpu_us_per_answer"] = total ? cpu * 1e6 / static_cast<double>(total) : 0;
  }
}
BENCHMARK(BM_TunnelManyReading)
    ->Args({32, 8, 1024, 0})
    ->Args({32, 8, 1, 0})
    ->Args({1, 8, 1024, 124})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What one daemon spent on a run of small answers.
struct SmallAnswersRun {
  double answers = 0;
  double seconds = 0;
  double cpu_ms = 0;
  double minor_faults = 0;
  std::size_t other_statuses = 0;
  std::string error;
};

// `apps` applications, each with ten files of 1 KiB +-12.5 %, their brokers reading as fast as the
// daemon sends; each broker keeps `in_flight` GETs of them in flight, varied ids, until `answers`
// have come on every tunnel after `warm_up` each.
SmallAnswersRun run_small_answers(const std::filesystem::path& program, std::size_t apps, std::size_t in_flight,
                                  std::size_t warm_up, std::size_t answers) {
  SmallAnswersRun run;
  velk::testing::TempDir dir("velk-small-answers-bench");
  velk::testing::FakeCloud cloud;
  velk::testing::DaemonProcess daemon(program);
  prepare(dir, cloud, daemon);
  std::string tunnels = R"({"tunnels":[)";
  for (std::size_t i = 0; i < apps; ++i) {
    const std::string project = "home/.velk_data/Projects/app" + std::to_string(i);
    dir.write(project + "/index.html", "app");
    for (int f = 0; f < 10; ++f) dir.write(project + "/small/" + std::to_string(f) + ".bin", std::string(896 + f * 26, 's'));
    tunnels += fmt::format(R"({}{{"tunnelId":"t-{}","applicationId":"app-{}","publicSlug":"s{}","visibility":"public",)"
                           R"("localPort":3000,"projectSlug":"app{}"}})",
                           i ? "," : "", i, i, i, i);
  }
  cloud.set_default("GET /api/v1/devices/{}/tunnels", FakeCloudResponse::json(200, tunnels + "]}"));
  auto& broker = cloud.tunnel_broker();
  // Only an answer's id and status are kept.
  broker.condense_texts([](std::string_view text) { return std::string(text.substr(0, 120)); });
  daemon.env("ONDREL_HOME", (dir / "home").string()).env("VELK_LOG", "warn");
  daemon.start();
  std::vector<std::size_t> session_of(apps);
  const bool upgraded = broker.wait_for(
      [&](const auto& s) {
        if (s.size() < apps) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
          const auto& target = s[i].upgrade.target;
          const auto at = target.rfind("applicationId=app-");
          if (at == std::string::npos || s[i].frames.empty()) return false;
          session_of[std::stoul(target.substr(at + 18))] = i;
        }
        return true;
      },
      120s);
  if (!upgraded) {
    run.error = "the applications were not published";
    return run;
  }
  std::this_thread::sleep_for(2s);
  // Per application: requests sent, answers seen, and how far its session's frames were read.
  struct Flow {
    std::size_t session = 0, sent = 0, answered = 0, seen_frames = 0;
  };
  std::vector<Flow> flows(apps);
  for (std::size_t i = 0; i < apps; ++i) flows[i].session = session_of[i];
  std::mt19937 random(7);
  const auto send_one = [&](Flow& flow) {
    // Ids of 4 to 40 characters, as a cloud's vary.
    std::string id = "r" + std::to_string(flow.sent) + "-";
    id.resize(std::max<std::size_t>(id.size(), 4 + random() % 37), 'x');
    const std::string path = "/small/" + std::to_string(random() % 10) + ".bin";
    ++flow.sent;
    broker.send_text(flow.session, tunnel_request(id, path));
  };
  const auto top_up = [&] {
    for (auto& flow : flows) {
      while (flow.sent < flow.answered + in_flight && flow.sent < warm_up + answers) send_one(flow);
    }
  };
  const auto all_answered = [&](std::size_t count) {
    return std::ranges::all_of(flows, [&](const Flow& f) { return f.answered >= count; });
  };
  // Until every flow has `count` answers: each change counts the new answers, then more are sent.
  const auto answer_up_to = [&](std::size_t count) {
    while (!all_answered(count)) {
      const bool moved = broker.wait_for(
          [&](const auto& s) {
            bool any = false;
            for (auto& flow : flows) {
              const auto& frames = s[flow.session].frames;
              for (; flow.seen_frames < frames.size(); ++flow.seen_frames) {
                const auto& text = frames[flow.seen_frames].payload;
                if (!text.starts_with(R"({"type":"http.response")")) continue;
                ++flow.answered, any = true;
                if (text.find(R"("statusCode":200)") == std::string::npos) ++run.other_statuses;
              }
            }
            return any;
          },
          60s);
      if (!moved) return false;
      top_up();
    }
    return true;
  };
  top_up();
  if (!answer_up_to(warm_up)) {
    run.error = "the warm-up answers did not come";
    return run;
  }
  const auto began = SteadyClock::now();
  const auto before = velk::testing::process_spent(daemon.pid());
  const bool done = answer_up_to(warm_up + answers);
  const auto after = velk::testing::process_spent(daemon.pid());
  run.seconds = ms_since(began) / 1000;
  if (!done) run.error = "the answers did not come";
  run.answers = static_cast<double>(answers * apps);
  run.cpu_ms = after.cpu_ms - before.cpu_ms;
  run.minor_faults = after.minor_faults - before.minor_faults;
  daemon.stop(SIGKILL, 0ms);
  broker.stop();
  return run;
}

void BM_TunnelSmallAnswers(benchmark::State& state) {
  const auto apps = static_cast<std::size_t>(state.range(0));
  const std::size_t rounds = env_number("VELK_BENCH_ROUNDS", 3);
  const std::size_t answers = env_number("VELK_BENCH_ANSWERS", 1500);
  const char* base = std::getenv("VELK_BENCH_BASE_DAEMON");
  const std::filesystem::path base_daemon = base && *base ? base : "";
  for (auto _ : state) {
    std::vector<double> cpu_us, faults, rates, base_cpu_us, base_faults, base_rates, cpu_ratio, fault_ratio;
    std::size_t other = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      // The two daemons take turns going first.
      for (const bool measured : {round % 2 == 0, round % 2 != 0}) {
        if (!measured && base_daemon.empty()) continue;
        const auto run = run_small_answers(measured ? bench_daemon() : base_daemon, apps, 8, 200, answers);
        if (!run.error.empty()) {
          state.SkipWithError(run.error.c_str());
          return;
        }
        other += run.other_statuses;
        (measured ? cpu_us : base_cpu_us).push_back(run.cpu_ms * 1000 / run.answers);
        (measured ? faults : base_faults).push_back(run.minor_faults / run.answers);
        (measured ? rates : base_rates).push_back(run.answers / run.seconds);
      }
      if (!base_daemon.empty()) {
        cpu_ratio.push_back(cpu_us.back() / base_cpu_us.back());
        // Each round on its own line, so that a set's spread shows beside its medians.
        fmt::print(stderr, "round {}: cpu_us_per_answer {:.1f} base {:.1f} ratio {:.3f} answers_per_s {:.0f} base {:.0f}\n",
                   round, cpu_us.back(), base_cpu_us.back(), cpu_ratio.back(), rates.back(), base_rates.back());
        fault_ratio.push_back(faults.back() / std::max(base_faults.back(), 1e-9));
      }
    }
    const auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::ranges::sort(v);
      return v[v.size() / 2];
    };
    state.counters["cpu_us_per_answer"] = median(cpu_us);
    state.counters["faults_per_answer"] = median(faults);
    state.counters["answers_per_s"] = median(rates);
    state.counters["not_200"] = static_cast<double>(other);
    if (!base_daemon.empty()) {
      state.counters["base_cpu_us_per_answer"] = median(base_cpu_us);
      state.counters["base_faults_per_answer"] = median(base_faults);
      state.counters["base_answers_per_s"] = median(base_rates);
      state.counters["cpu_ratio"] = median(cpu_ratio);
      state.counters["faults_ratio"] = median(fault_ratio);
    }
  }
}
BENCHMARK(BM_TunnelSmallAnswers)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
