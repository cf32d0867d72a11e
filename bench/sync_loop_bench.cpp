// The daemon's work loop against the fake cloud: a fixed number of 5-second ticks, each one a
// health collection (fake systemctl) and a cloud sync that posts telemetry. Reports the daemon's
// CPU time per tick (its own and its children's) and its memory after warm-up.
//   VELK_BENCH_SYNC_TICKS  measured ticks (default 6), after 2 warm-up ticks
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/health/health_test_support.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace support = velk::daemon::health::test_support;

constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";

std::size_t sync_count(const std::string& out) {
  std::size_t count = 0;
  for (auto at = out.find(kSynced); at != std::string::npos; at = out.find(kSynced, at + 1)) ++count;
  return count;
}

struct CpuTimes {
  double self_ms = 0;
  double children_ms = 0;
};

// utime, stime, cutime, cstime of /proc/<pid>/stat (fields 14 to 17).
CpuTimes process_cpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime + stime) * ms_per_tick, static_cast<double>(cutime + cstime) * ms_per_tick};
}

void BM_SyncLoopTicks(benchmark::State& state) {
  const std::size_t warmup = 2;
  const char* ticks_env = std::getenv("VELK_BENCH_SYNC_TICKS");
  const std::size_t ticks = ticks_env && *ticks_env ? std::stoul(ticks_env) : 6;

  for (auto _ : state) {
    support::DeviceTree tree;
    velk::testing::FakeBin bin;
    support::all_units_active(bin);
    velk::testing::FakeCloud cloud;
    const auto& dir = tree.dir;
    dir.write("data/bootstrap-state.json", R"({"version": 1,
      "device": {"hostname": "velk-bench", "hardware_model": "test-board", "serial_number": "BENCH-1",
                 "supported": true},
      "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
      "created_at_unix": 1, "updated_at_unix": 2})");
    std::filesystem::remove(tree.setup_root() / "phase3/install-plan.json");  // a stub that only marks presence
    velk::testing::DaemonProcess daemon;
    daemon.env("VELK_ONDREL_DATA_ROOT", (dir / "data").string())
        .env("VELK_ONDREL_HEALTH_HISTORY_PATH", (dir / "data/runtime/health-history.json").string())
        .env("VELK_ONDREL_UPDATE_STATUS_PATH", (dir / "data/runtime/update-status.json").string())
        .env("VELK_ONDREL_SETUP_ROOT", tree.setup_root().string())
        .env("VELK_ONDREL_CLOUD_STATE_PATH", (dir / "data/runtime/cloud-bridge-state.json").string())
        .env("VELK_ONDREL_CLOUD_OUTBOX_PATH", (dir / "data/runtime/cloud-outbox.json").string())
        .env("VELK_ONDREL_SYSTEMCTL_BIN", bin.program_path("systemctl").string())
        .env("VELK_ONDREL_SYSTEMD_RUN_BIN", bin.program_path("systemd-run").string())
        .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
        .args({"--state-path", (dir / "data/bootstrap-state.json").string(), "--work-discovery-interval-seconds",
               "5"});
    daemon.start();
    const auto reached = [&](std::size_t count) {
      return daemon.wait_until([&](const std::string& out, const std::string&) { return sync_count(out) >= count; },
                               std::chrono::seconds(10 * (count + 2)));
    };
    if (!reached(warmup)) {
      const std::string why = "the daemon did not finish its warm-up syncs:\n" + daemon.stdout_so_far();
      state.SkipWithError(why.c_str());
      break;
    }
    const CpuTimes before = process_cpu(daemon.pid());
    if (!reached(warmup + ticks)) {
      state.SkipWithError("the daemon did not finish its measured syncs");
      break;
    }
    const CpuTimes after = process_cpu(daemon.pid());
    state.counters["daemon_cpu_ms_per_tick"] = (after.self_ms - before.self_ms) / static_cast<double>(ticks);
    state.counters["children_cpu_ms_per_tick"] =
        (after.children_ms - before.children_ms) / static_cast<double>(ticks);
    state.counters["rss_anon_kib"] = velk::testing::process_status_kib(daemon.pid(), "RssAnon");
    state.counters["vm_hwm_kib"] = velk::testing::process_status_kib(daemon.pid(), "VmHWM");
    state.counters["telemetry_posts"] =
        static_cast<double>(cloud.request_count("POST /api/v1/devices/{}/telemetry"));
    daemon.stop();
  }
}
BENCHMARK(BM_SyncLoopTicks)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
