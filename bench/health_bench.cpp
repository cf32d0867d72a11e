// One health collection against the fake systemctl (15 child processes), and one history
// write at the default cap of 96 snapshots.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "daemon/health/health_history.h"
#include "daemon/health/health_snapshot.h"
#include "daemon/health/health_test_support.h"

namespace {

using namespace velk::daemon;
namespace support = health::test_support;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report_cpu(benchmark::State& state, double self_before, double children_before) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["self_cpu_ms"] = (cpu_seconds(RUSAGE_SELF) - self_before) * 1000.0 / iterations;
  state.counters["children_cpu_ms"] = (cpu_seconds(RUSAGE_CHILDREN) - children_before) * 1000.0 / iterations;
}

void BM_CollectHealthSnapshot(benchmark::State& state) {
  support::DeviceTree tree;
  velk::testing::FakeBin bin;
  support::all_units_active(bin);
  const auto config = tree.config(bin);
  const auto system = tree.system();
  const double self_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto snapshot = health::collect_health_snapshot(config, system);
    if (!snapshot) state.SkipWithError(snapshot.error().to_string().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  report_cpu(state, self_before, children_before);
}
BENCHMARK(BM_CollectHealthSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

health::RuntimeHealthSnapshot typical_snapshot(std::uint64_t at) {
  health::RuntimeHealthSnapshot s;
  s.generated_at_unix = at;
  s.overall = health::RuntimeOverall::Degraded;
  s.bootstrap = {true, velk::common::ProvisioningStage::Connected, true, 100};
  for (const auto& monitor : foundation::default_service_monitors())
    s.services.push_back({monitor.unit, monitor.label, monitor.required, monitor.auto_recover, "active", "enabled",
                          true, monitor.label + " is active."});
  s.resources = {0.42, 4000000, 3000000, "/var/lib/velk-ondrel", 64ull << 30, 20ull << 30, {}};
  s.network = {"eth0", "up", std::nullopt, std::nullopt, {}};
  s.runtime_artifacts.phase3_state_present = true;
  s.runtime_artifacts.ondrel_version = "Ondrel Agent v1.2.3";
  s.runtime_artifacts.warnings = {"Configured gateway validation reported failure."};
  s.remediation_hints = s.runtime_artifacts.warnings;
  return s;
}

void BM_HistoryWriteAtCap(benchmark::State& state) {
  velk::testing::TempDir dir;
  const auto path = dir / "runtime/health-history.json";
  health::RuntimeHealthHistory history;
  for (std::uint64_t i = 0; i < 96; ++i) history.snapshots.push_back(typical_snapshot(i));
  const double self_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  std::uint64_t at = 1000;
  for (auto _ : state) {
    health::append_snapshot(history, typical_snapshot(++at), 96);
    auto saved = health::save_health_history(path, history);
    if (!saved) state.SkipWithError(saved.error().to_string().c_str());
  }
  report_cpu(state, self_before, children_before);
}
BENCHMARK(BM_HistoryWriteAtCap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recording tick's file work: load, append, save.
void BM_HistoryLoadAppendSaveAtCap(benchmark::State& state) {
  velk::testing::TempDir dir;
  const auto path = dir / "runtime/health-history.json";
  health::RuntimeHealthHistory seed;
  for (std::uint64_t i = 0; i < 96; ++i) seed.snapshots.push_back(typical_snapshot(i));
  (void)health::save_health_history(path, seed);
  std::uint64_t at = 1000;
  for (auto _ : state) {
    auto history = health::load_health_history(path);
    if (!history) state.SkipWithError(history.error().to_string().c_str());
    health::append_snapshot(*history, typical_snapshot(++at), 96);
    (void)health::save_health_history(path, *history);
  }
}
BENCHMARK(BM_HistoryLoadAppendSaveAtCap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
