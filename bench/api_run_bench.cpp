// One agent API run of many small deltas, each posted to the cloud as its own signed chunk before
// the next line is read. Both fakes run as programs of their own on loopback: `fake-cloud` (chunk
// posts get its built-in 204; its request lines are discarded) and `fake-agent`, which streams
// VELK_BENCH_DELTAS deltas (default 2000) of VELK_BENCH_DELTA_BYTES bytes (default 20) without
// pause. Reports the CPU time of the thread that runs the driver and the wall time, per delta,
// beside one signed chunk post on its own.

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/gateway/api_run_driver.h"
#include "daemon/reports/turn_reports.h"
#include "testing/daemon_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace gateway = velk::daemon::gateway;
namespace reports = velk::daemon::reports;

constexpr const char* kCredential = "cred-bench-0123456789abcdef";

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts a fake program and returns the base URL it prints.
std::string start(velk::testing::DaemonProcess& process, std::string_view banner) {
  process.start();
  const std::regex url(std::string(banner) + " (http://127\\.0\\.0\\.1:[0-9]+)");
  std::smatch match;
  std::string out;
  if (!process.wait_until(
          [&](const std::string& o, const std::string&) {
            out = o;
            return std::regex_search(out, match, url);
          },
          30s)) {
    throw std::runtime_error("fake did not start: " + process.stderr_so_far());
  }
  return match[1];
}

struct Fakes {
  std::size_t deltas = env_size("VELK_BENCH_DELTAS", 2000);
  std::size_t delta_bytes = env_size("VELK_BENCH_DELTA_BYTES", 20);
  velk::testing::DaemonProcess cloud{std::filesystem::path(VELK_TESTING_BIN_DIR) / "fake-cloud"};
  velk::testing::DaemonProcess agent{std::filesystem::path(VELK_TESTING_BIN_DIR) / "fake-agent"};
  velk::testing::TempDir dir{"velk-bench"};
  velk::daemon::foundation::CloudSyncConfig config;
  velk::daemon::cloud::CloudBridgeState state;
  gateway::OndrelApiServer server;

  Fakes() {
    cloud.args({"--credential", kCredential});
    agent.args({"--deltas", std::to_string(deltas), "--delta-bytes", std::to_string(delta_bytes), "--quiet"});
    config.api_base_url = start(cloud, "fake cloud listening on");
    server = {start(agent, "fake agent listening on"), "bench-key"};
    config.bridge_state_path = dir / "cloud-bridge-state.json";
    config.outbox_path = dir / "cloud-outbox.json";
    state.device_id = "device-1";
    state.device_credential = kCredential;
    if (!velk::daemon::cloud::save_cloud_bridge_state(config.bridge_state_path, state)) {
      throw std::runtime_error("cannot write the bridge state");
    }
  }
};

Fakes& fakes() {
  static Fakes f;
  return f;
}

void BM_ApiRunDeltas(benchmark::State& state) {
  auto& f = fakes();
  gateway::CloudGatewayTurn turn;
  turn.id = "t1";
  turn.session_id = "S";
  turn.content = "Hi";
  const auto args = gateway::ondrel_api_run_args_for(turn, "m");
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    std::uint64_t streamed = 0;
    bool approval = false;
    const double cpu_before = thread_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    auto outcome = gateway::run_ondrel_chat_via_api_runs(
        f.server, turn, args, gateway::ApiRunCloud{f.config, "device-1", f.state}, streamed, approval);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu += thread_cpu_seconds() - cpu_before;
    if (!outcome) state.SkipWithError(outcome.error().to_string().c_str());
    if (streamed != f.deltas + 1) state.SkipWithError("not every delta became a chunk");
  }
  const double per = static_cast<double>(state.iterations() * f.deltas);
  state.counters["deltas"] = static_cast<double>(f.deltas);
  state.counters["driver_cpu_us_per_delta"] = cpu / per * 1e6;
  state.counters["wall_us_per_delta"] = wall / per * 1e6;
}
BENCHMARK(BM_ApiRunDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One signed chunk post, as each delta makes, against the same fake cloud.
void BM_SignedChunkPost(benchmark::State& state) {
  auto& f = fakes();
  const reports::StreamGatewayTurnChunkRequest chunk{std::string(f.delta_bytes, 'x'), 0, false};
  double cpu = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    auto posted = reports::post_gateway_turn_chunk(f.config, "device-1", "t1", chunk, kCredential);
    cpu += thread_cpu_seconds() - before;
    if (!posted) state.SkipWithError(posted.error().message.c_str());
  }
  state.counters["cpu_us_per_post"] = cpu / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_SignedChunkPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
