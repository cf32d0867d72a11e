// The built daemon deleting a chain of nested folders far deeper than its open-file limit (1,024):
//   BM_DeleteApplicationDeepChain  a "delete-application" job for a project holding the chain
//   BM_FileBridgeDeleteDeepChain   a recursive "delete_path" of the file bridge
// Counters: the daemon's peak descriptors while it works (sampled every millisecond), whether the
// cloud was told of success, and the seconds from queuing to the report.
//   VELK_BENCH_DEPTH  the chain's depth (default 100000)
//
//   build-bench/bench/deep_tree_bench
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "testing/bridge_device.h"
#include "testing/daemon_process.h"
#include "testing/descriptor_watch.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/file_tree.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t depth() {
  const char* text = std::getenv("VELK_BENCH_DEPTH");
  return text && *text ? std::stoul(text) : 100000;
}

// Runs the daemon, lets `queue` ask for the removal of `chain`, and waits for `reported` to give
// the cloud's record of the outcome ("" until there is one).
void measure(benchmark::State& state, const std::function<void(velk::testing::FakeCloud&, const fs::path&)>& queue,
             const std::function<std::string(velk::testing::FakeCloud&)>& reported) {
  for (auto _ : state) {
    velk::testing::TempDir dir("velk-deep-bench");
    velk::testing::FakeCloud cloud;
    velk::testing::DaemonProcess daemon;
    const fs::path chain = dir / "home/.velk_data/Projects/deep";
    velk::testing::make_folder_chain(chain, depth());
    velk::testing::prepare_registered_daemon(daemon, cloud, dir.path(), "velk-bench", "5");
    cloud.set_default("GET /api/v1/devices/{}/tunnels", velk::testing::FakeCloudResponse::json(200, R"({"tunnels":[]})"));
    daemon.open_file_limit(1024).env("ONDREL_HOME", (dir / "home").string()).start();
    if (!daemon.wait_for_output("runtime health loop started", 30s)) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    velk::testing::DescriptorWatch descriptors(daemon.pid());
    const auto started = std::chrono::steady_clock::now();
    queue(cloud, chain);
    std::string outcome;
    while ((outcome = reported(cloud)).empty() && std::chrono::steady_clock::now() - started < 600s) {
      std::this_thread::sleep_for(10ms);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    daemon.stop();
    state.counters["peak_descriptors"] = static_cast<double>(descriptors.peak());
    state.counters["succeeded"] = outcome.find("\"succeeded\"") != std::string::npos && !fs::exists(chain) ? 1 : 0;
    state.counters["seconds"] = took.count();
    state.counters["depth"] = static_cast<double>(depth());
  }
}

std::string first_body(velk::testing::FakeCloud& cloud, std::string_view route) {
  const auto requests = cloud.requests_on(std::string(route));
  return requests.empty() ? std::string() : requests[0].body;
}

void BM_DeleteApplicationDeepChain(benchmark::State& state) {
  measure(
      state,
      [](velk::testing::FakeCloud& cloud, const fs::path&) {
        velk::testing::script_remote_job(cloud, "job-d", "delete-application",
                                         R"({"applicationId":"app-1","projectSlug":"deep"})");
      },
      [](velk::testing::FakeCloud& cloud) { return first_body(cloud, "POST /api/v1/devices/{}/jobs/{}/device-status"); });
}
BENCHMARK(BM_DeleteApplicationDeepChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FileBridgeDeleteDeepChain(benchmark::State& state) {
  measure(
      state,
      [](velk::testing::FakeCloud& cloud, const fs::path& chain) {
        velk::testing::FakeFileOperation remove;
        remove.operation = "delete_path";
        remove.mode = "full";
        remove.path = chain.string();
        remove.recursive = true;
        velk::testing::script_file_operation(cloud, remove);
      },
      [](velk::testing::FakeCloud& cloud) { return first_body(cloud, velk::testing::kFileOperationCompleteRoute); });
}
BENCHMARK(BM_FileBridgeDeleteDeepChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
