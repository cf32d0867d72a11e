// The managed MCP work of a device: the prompt and skill repair that every cloud sync runs (three
// required servers), and one refresh job of ten servers against the fake systemctl. Besides time,
// each reports the bytes it writes and the fsyncs it asks for, per run.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/mcp/mcp_repair.h"
#include "daemon/mcp/mcp_test_support.h"

namespace {

std::atomic<long> fsync_calls{0};

}  // namespace

// Counts every fsync of this program (the atomic writer flushes the file, then its folder).
extern "C" int fsync(int fd) {
  fsync_calls.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using namespace velk::daemon;
using namespace velk::daemon::mcp::test_support;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes this process handed to write() and friends so far.
long long written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

struct Meter {
  double self = cpu_seconds(RUSAGE_SELF);
  double children = cpu_seconds(RUSAGE_CHILDREN);
  long long bytes = written_bytes();
  long fsyncs = fsync_calls.load();

  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["self_cpu_ms"] = (cpu_seconds(RUSAGE_SELF) - self) * 1000.0 / n;
    state.counters["children_cpu_ms"] = (cpu_seconds(RUSAGE_CHILDREN) - children) * 1000.0 / n;
    state.counters["bytes_written"] = static_cast<double>(written_bytes() - bytes) / n;
    state.counters["fsyncs"] = static_cast<double>(fsync_calls.load() - fsyncs) / n;
  }
};

// A cloud-sized addition for each skill.
ServerSpec server(int i, bool required) {
  ServerSpec s{.id = "server-" + std::to_string(i), .secret = "sk-bench-" + std::to_string(i)};
  s.is_required = required;
  s.skill_name = "skill-" + std::to_string(i);
  s.system_prompt_addition = "Use the tools of server " + std::to_string(i) + " for its records; keep answers short.";
  s.tools = {"applications.create", "applications.list", "agents.create", "sessions.list", "teams.list"};
  return s;
}

void BM_RepairThreeRequiredServers(benchmark::State& state) {
  ScratchDevice device;
  auto refreshed = mcp::refresh_mcp_credential(device.setup_root(), refresh_payload({server(1, true), server(2, true),
                                                                                     server(3, true)}));
  if (!refreshed) state.SkipWithError(refreshed.error().to_string().c_str());
  const Meter meter;
  for (auto _ : state) {
    auto repaired = mcp::repair_managed_mcp_prompt_and_skill(device.setup_root());
    if (!repaired) state.SkipWithError(repaired.error().to_string().c_str());
    benchmark::DoNotOptimize(repaired);
  }
  meter.report(state);
}
BENCHMARK(BM_RepairThreeRequiredServers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshJobTenServers(benchmark::State& state) {
  ScratchDevice device;
  std::vector<ServerSpec> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(server(i, i < 3));
  const auto payload = refresh_payload(servers);
  const Meter meter;
  for (auto _ : state) {
    auto refreshed = mcp::refresh_mcp_credential(device.setup_root(), payload);
    if (!refreshed) state.SkipWithError(refreshed.error().to_string().c_str());
    benchmark::DoNotOptimize(refreshed);
  }
  meter.report(state);
}
BENCHMARK(BM_RefreshJobTenServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
