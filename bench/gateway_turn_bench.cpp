// The gateway turn's folder walks and its start-up on the API road.
//
//   BM_SessionSnapshot             one snapshot of a session folder of 10,000 files in 100 sub-folders
//   BM_GeneratedFilesFromSnapshots the generated-file list from two such snapshots (100 files changed)
//   BM_ClaimToAgentRun             from the claim's answer to the agent's POST "/v1/runs", with a
//                                  configured provider state (its load and `ondrel config` calls included)
//
// Wall and CPU time come from the benchmark; peak_growth_MiB is the growth of the peak RSS during
// one pass over the current RSS (freed heap is reused, so later passes grow little), and
// snapshot_heap_MiB the heap that one snapshot holds.

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/gateway/session_snapshot.h"
#include "daemon/gateway/turn_pass.h"
#include "daemon/providers/provider_state_file.h"
#include "testing/peak_memory.h"
#include "testing/fake_agent.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velk::testing::reset_peak;
using velk::testing::status_kib;

namespace fs = std::filesystem;
namespace gateway = velk::daemon::gateway;
using SteadyClock = std::chrono::steady_clock;

struct Home {
  velk::testing::TempDir root{"velk-turn-bench"};
  velk::daemon::foundation::ScopedSystemRoot system_root{root.path()};
  fs::path sessions = root / "var/lib/velk-ondrel/setup/runtime/ondrel/data/.velk_data/Sessions";

  Home() {
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = sessions / "B" / ("folder-" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file-" + std::to_string(f) + ".md")) << "x";
    }
  }
};

Home& home() {
  static Home h;
  return h;
}

void BM_SessionSnapshot(benchmark::State& state) {
  home();
  long growth = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    const std::size_t in_use = ::mallinfo2().uordblks;
    auto snapshot = gateway::capture_gateway_session_file_snapshot_for_turn("B");
    if (!snapshot || snapshot->size() != 10'000) state.SkipWithError("snapshot failed");
    growth = std::max(growth, status_kib("VmHWM:") - before);
    held = std::max(held, ::mallinfo2().uordblks - in_use);
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["snapshot_heap_MiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SessionSnapshot)->Unit(benchmark::kMillisecond);

void BM_GeneratedFilesFromSnapshots(benchmark::State& state) {
  home();
  auto before = gateway::capture_gateway_session_file_snapshot_for_turn("B");
  if (!before) {
    state.SkipWithError("snapshot failed");
    return;
  }
  gateway::GatewaySessionFileSnapshot after = *before;
  int changed = 0;
  for (auto& [path, entry] : after) {
    if (++changed % 100 == 0) entry.byte_count += 1;
  }
  long growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long rss = status_kib("VmRSS:");
    auto files = gateway::build_gateway_turn_generated_files("B", *before, after);
    if (files.size() != 100) state.SkipWithError("unexpected list");
    growth = std::max(growth, status_kib("VmHWM:") - rss);
    benchmark::DoNotOptimize(files);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_GeneratedFilesFromSnapshots)->Unit(benchmark::kMillisecond);

void BM_ClaimToAgentRun(benchmark::State& state) {
  velk::testing::TempDir dir{"velk-turn-bench-claim"};
  velk::daemon::foundation::ScopedSystemRoot system_root{dir.path()};
  velk::testing::FakeCloud cloud;
  velk::testing::FakeAgent agent;
  velk::testing::FakeBin bin;
  velk::testing::FakeOndrel ondrel = bin.ondrel();
  velk::testing::ScopedEnv env;
  env.set("ONDREL_API_SERVER_URL", "http://127.0.0.1");
  env.set("ONDREL_API_SERVER_PORT", std::to_string(agent.port()));
  env.set("ONDREL_API_SERVER_KEY", "bench-key");
  env.set("VELK_ONDREL_CHAT_WORKDIR", dir.path().string());

  gateway::GatewayTurnPassInputs inputs;
  inputs.cloud.api_base_url = cloud.base_url();
  inputs.cloud.bridge_state_path = dir / "runtime/cloud-bridge-state.json";
  inputs.cloud.outbox_path = dir / "runtime/cloud-outbox.json";
  inputs.state_path = dir / "bootstrap-state.json";
  inputs.setup_root = dir / "setup";
  inputs.cli_executable_path = ondrel.path();
  inputs.gateway_turn_timeout = std::chrono::seconds(60);
  dir.write("bootstrap-state.json", R"({"version": 1, "device": {"hostname": "b", "hardware_model": "m",
    "serial_number": "S", "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},
    "setup_complete": true, "created_at_unix": 1, "updated_at_unix": 2})");
  velk::daemon::cloud::CloudBridgeState bridge;
  bridge.device_id = "device-1";
  bridge.device_credential = cloud.issue_credential();
  (void)velk::daemon::cloud::save_cloud_bridge_state(inputs.cloud.bridge_state_path, bridge);
  dir.write("ondrel/config.yaml", "terminal: {}\n");
  dir.write("ondrel/.env", "");
  ondrel.program().on({"config", "path"}).stdout((dir / "ondrel/config.yaml").string());
  ondrel.program().on({"config", "env-path"}).stdout((dir / "ondrel/.env").string());
  velk::daemon::providers::ProviderConfigSyncState synced;
  synced.providers = {{"ollama", std::nullopt, {{"base_url", "http://127.0.0.1:11434/v1"}}, {}, "llama3"}};
  synced.catalogs = {{"ollama", "http://127.0.0.1:11434/v1", "not-required", "iso",
                      velk::daemon::foundation::now_unix_seconds(), {"llama3"}}};
  (void)velk::daemon::providers::save_provider_config_sync_state(
      velk::daemon::providers::provider_config_sync_state_path(inputs.setup_root), synced);
  agent.set_default_run({{velk::testing::FakeAgentStep::completed(std::string("ok"))}});

  std::mutex mu;
  std::optional<SteadyClock::time_point> claimed;
  std::optional<SteadyClock::time_point> run_started;
  cloud.on_request([&](const velk::testing::FakeCloudRequest& r) {
    std::lock_guard lock(mu);
    if (r.route == velk::testing::FakeCloud::kClaimTurnRoute && !claimed) claimed = SteadyClock::now();
  });
  agent.on_request([&](const velk::testing::FakeAgentRequest& r) {
    std::lock_guard lock(mu);
    if (r.method == "POST" && r.action.empty() && !run_started) run_started = SteadyClock::now();
  });
  velk::testing::FakeGatewayTurn turn;
  turn.model_provider = "ollama";
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      claimed.reset();
      run_started.reset();
    }
    cloud.queue_gateway_turn(turn);
    auto outcome = gateway::process_cloud_gateway_turn_once_blocking(inputs);
    if (!outcome || !*outcome || (*outcome)->state != "completed") {
      state.SkipWithError("the turn did not complete");
      break;
    }
    std::lock_guard lock(mu);
    if (!claimed || !run_started) {
      state.SkipWithError("no claim or run seen");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*run_started - *claimed).count());
  }
}
BENCHMARK(BM_ClaimToAgentRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
