// The daemon's work loop against the fake cloud.
//   BM_SyncLoopTicks  a fixed number of 5-second ticks, each one a health collection (fake
//                     systemctl) and a cloud sync that posts telemetry: the daemon's CPU time per
//                     tick (its own and its children's) and its memory after warm-up.
//   BM_IdleLoop/0, /1 the whole idle loop, by hand (the suite never runs it): the default 15-second
//                     tick with both bridges polling every 250 ms, nothing queued, over plain HTTP
//                     (/0) and over TLS (/1, a new connection per request, sessions resumed): CPU
//                     seconds per idle hour, own and children's apart, and RssAnon at the end.
//   VELK_BENCH_SYNC_TICKS   measured ticks (default 6), after 2 warm-up ticks
//   VELK_BENCH_IDLE_SECONDS measured idle time (600 for the figure; BM_IdleLoop runs only when set),
//                           after a warm-up of 2 syncs and 30 s
//
//   VELK_BENCH_IDLE_SECONDS=600 build-bench/bench/sync_loop_bench --benchmark_filter=BM_IdleLoop
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/health/health_test_support.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/tls_front.h"

namespace {

using namespace std::chrono_literals;
namespace support = velk::daemon::health::test_support;

constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";

std::size_t sync_count(const std::string& out) {
  std::size_t count = 0;
  for (auto at = out.find(kSynced); at != std::string::npos; at = out.find(kSynced, at + 1)) ++count;
  return count;
}

// A device whose setup is complete, every unit active, and the daemon in loop mode against the
// cloud at `base_url`; `extra_args` after the state path.
struct LoopDevice {
  support::DeviceTree tree;
  velk::testing::FakeBin bin;
  velk::testing::DaemonProcess daemon;

  void start(const std::string& base_url, const std::string& access_key, std::vector<std::string> extra_args,
             const std::optional<std::filesystem::path>& ca = std::nullopt) {
    support::all_units_active(bin);
    const auto& dir = tree.dir;
    dir.write("data/bootstrap-state.json", R"({"version": 1,
      "device": {"hostname": "velk-bench", "hardware_model": "test-board", "serial_number": "BENCH-1",
                 "supported": true},
      "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
      "created_at_unix": 1, "updated_at_unix": 2})");
    std::filesystem::remove(tree.setup_root() / "phase3/install-plan.json");  // a stub that only marks presence
    daemon.env("VELK_ONDREL_DATA_ROOT", (dir / "data").string())
        .env("VELK_ONDREL_HEALTH_HISTORY_PATH", (dir / "data/runtime/health-history.json").string())
        .env("VELK_ONDREL_UPDATE_STATUS_PATH", (dir / "data/runtime/update-status.json").string())
        .env("VELK_ONDREL_SETUP_ROOT", tree.setup_root().string())
        .env("VELK_ONDREL_CLOUD_STATE_PATH", (dir / "data/runtime/cloud-bridge-state.json").string())
        .env("VELK_ONDREL_CLOUD_OUTBOX_PATH", (dir / "data/runtime/cloud-outbox.json").string())
        .env("VELK_ONDREL_SYSTEMCTL_BIN", bin.program_path("systemctl").string())
        .env("VELK_ONDREL_SYSTEMD_RUN_BIN", bin.program_path("systemd-run").string())
        .env("VELK_CLOUD_API_BASE_URL", base_url)
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", access_key);
    if (ca) daemon.env("SSL_CERT_FILE", ca->string());
    std::vector<std::string> args = {"--state-path", (dir / "data/bootstrap-state.json").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    daemon.args(args);
    daemon.start();
  }

  // Waits until the daemon has logged `count` syncs; each may take a tick of `tick_seconds`.
  bool reached(std::size_t count, std::size_t tick_seconds) {
    return daemon.wait_until([&](const std::string& out, const std::string&) { return sync_count(out) >= count; },
                             std::chrono::seconds(tick_seconds * 2 * (count + 2)));
  }
};

void BM_SyncLoopTicks(benchmark::State& state) {
  const std::size_t warmup = 2;
  const char* ticks_env = std::getenv("VELK_BENCH_SYNC_TICKS");
  const std::size_t ticks = ticks_env && *ticks_env ? std::stoul(ticks_env) : 6;

  for (auto _ : state) {
    velk::testing::FakeCloud cloud;
    LoopDevice device;
    device.start(cloud.base_url(), cloud.prototype_access_key(), {"--work-discovery-interval-seconds", "5"});
    auto& daemon = device.daemon;
    const auto reached = [&](std::size_t count) { return device.reached(count, 5); };
    if (!reached(warmup)) {
      const std::string why = "the daemon did not finish its warm-up syncs:\n" + daemon.stdout_so_far();
      state.SkipWithError(why.c_str());
      break;
    }
    const auto before = velk::testing::process_spent(daemon.pid());
    if (!reached(warmup + ticks)) {
      state.SkipWithError("the daemon did not finish its measured syncs");
      break;
    }
    const auto after = velk::testing::process_spent(daemon.pid());
    state.counters["daemon_cpu_ms_per_tick"] = (after.cpu_ms - before.cpu_ms) / static_cast<double>(ticks);
    state.counters["children_cpu_ms_per_tick"] =
        (after.children_cpu_ms - before.children_cpu_ms) / static_cast<double>(ticks);
    state.counters["rss_anon_kib"] = velk::testing::process_status_kib(daemon.pid(), "RssAnon");
    state.counters["vm_hwm_kib"] = velk::testing::process_status_kib(daemon.pid(), "VmHWM");
    state.counters["telemetry_posts"] =
        static_cast<double>(cloud.request_count("POST /api/v1/devices/{}/telemetry"));
    daemon.stop();
  }
}
BENCHMARK(BM_SyncLoopTicks)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_IdleLoop(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const char* seconds_env = std::getenv("VELK_BENCH_IDLE_SECONDS");
  if (!seconds_env || !*seconds_env) {
    state.SkipWithError("a ten-minute run per protocol: set VELK_BENCH_IDLE_SECONDS=600 to run it");
    return;
  }
  const long seconds = std::stol(seconds_env);
  constexpr std::string_view kShellClaims = "POST /api/v1/devices/{}/shell-sessions/claim-next";
  constexpr std::string_view kFileClaims = "POST /api/v1/devices/{}/files/operations/claim-next";

  for (auto _ : state) {
    velk::testing::FakeCloud cloud;
    velk::testing::TempDir certificates("velk-bench-ca");
    std::optional<velk::testing::TestCa> ca;
    std::optional<velk::testing::TlsFront> front;
    std::string base_url = cloud.base_url();
    if (tls) {
      ca.emplace(certificates.path());
      const auto issued = ca->issue_server_certificate("cloud", {"localhost"}, {"127.0.0.1"});
      front.emplace(issued.certificate, issued.key, cloud.port());
      base_url = "https://127.0.0.1:" + std::to_string(front->port());
    }
    LoopDevice device;
    device.start(base_url, cloud.prototype_access_key(), {},
                 ca ? std::optional(ca->certificate_path()) : std::nullopt);
    if (!device.reached(2, 15)) {
      const std::string why = "the daemon did not finish its warm-up syncs:\n" + device.daemon.stdout_so_far();
      state.SkipWithError(why.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const std::size_t syncs_before = sync_count(device.daemon.stdout_so_far());
    const std::size_t claims_before = cloud.request_count(kShellClaims) + cloud.request_count(kFileClaims);
    const auto before = velk::testing::process_spent(device.daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = velk::testing::process_spent(device.daemon.pid());
    const double hours = static_cast<double>(seconds) / 3600.0;
    state.counters["cpu_s_per_idle_hour"] = (after.cpu_ms - before.cpu_ms) / 1000.0 / hours;
    state.counters["children_cpu_s_per_idle_hour"] = (after.children_cpu_ms - before.children_cpu_ms) / 1000.0 / hours;
    state.counters["rss_anon_kib"] = velk::testing::process_status_kib(device.daemon.pid(), "RssAnon");
    state.counters["syncs"] = static_cast<double>(sync_count(device.daemon.stdout_so_far()) - syncs_before);
    state.counters["bridge_claims"] = static_cast<double>(cloud.request_count(kShellClaims) +
                                                          cloud.request_count(kFileClaims) - claims_before);
    if (device.daemon.stdout_so_far().find("failed to process velk Cloud") != std::string::npos) {
      state.SkipWithError("a bridge pass failed");
    }
    cloud.clear_requests();
    device.daemon.stop();
  }
}
// Ten minutes each: run by hand with --benchmark_filter=BM_IdleLoop.
BENCHMARK(BM_IdleLoop)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
