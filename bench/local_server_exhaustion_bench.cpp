// The daemon binary's local app server under 1,100 half-sent connections, the daemon limited to
// 1,024 open files: a published application (re-published from the fake cloud's tunnel list),
// then 1,100 loopback clients that each send part of a request head and wait. Reported:
//   - the daemon's descriptors (all, and sockets), the connections the server still holds (seen
//     from the clients) and its RssAnon: idle, 3 s into the load, 13 s into it (past the head
//     time limit), and 2 s after the clients closed;
//   - whether the daemon went on with its other work meanwhile: telemetry posts in the first 12 s
//     of the load, the time until a file operation queued 1 s into it was answered, and the
//     "Too many open files" lines it logged;
//   - whether a new request 13 s into the load was answered within 5 s (its status, 0 for none).
//
//   build-bench/bench/local_server_exhaustion_bench
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/half_sent_clients.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace testing = velk::testing;

constexpr std::size_t kClients = 1100;
constexpr unsigned long kOpenFileLimit = 1024;
constexpr std::string_view kTelemetry = "POST /api/v1/devices/{}/telemetry";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The status of a GET "/" answered within `limit`, 0 when none came.
int status_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return 0;
  std::string reply;
  if (testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    const auto deadline = SteadyClock::now() + limit;
    while (reply.find("\r\n") == std::string::npos && SteadyClock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

void record(benchmark::State& state, const std::string& phase, pid_t pid, std::size_t held) {
  const auto fds = testing::process_descriptors(pid);
  const double rss = testing::process_status_kib(pid, "RssAnon");
  state.counters[phase + "_fds"] = static_cast<double>(fds.total);
  state.counters[phase + "_sockets"] = static_cast<double>(fds.sockets);
  state.counters[phase + "_held"] = static_cast<double>(held);
  state.counters[phase + "_rss_anon_kib"] = rss;
  std::printf("%-12s descriptors %5zu (sockets %5zu)  connections held %5zu  RssAnon %8.0f KiB\n", phase.c_str(),
              fds.total, fds.sockets, held, rss);
}

void BM_HalfSentConnections(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir{"velk-exhaustion-bench"};
    testing::TempDir work{"velk-exhaustion-files"};
    testing::FakeCloud cloud;
    dir.write("bootstrap-state.json", R"({"version": 1,
      "device": {"hostname": "velk-bench", "hardware_model": "test-board", "serial_number": "B-1", "supported": true},
      "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
      "created_at_unix": 1, "updated_at_unix": 2})");
    dir.write("home/.velk_data/Projects/demo/index.html", "served by the daemon");
    work.write("notes.txt", "a file");
    velk::daemon::cloud::CloudBridgeState bridge;
    bridge.device_id = "device-1";
    bridge.device_credential = cloud.issue_credential();
    if (!velk::daemon::cloud::save_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json", bridge)) {
      state.SkipWithError("cannot write the bridge state");
      return;
    }
    cloud.set_default("GET /api/v1/devices/{}/tunnels",
                      testing::FakeCloudResponse::json(
                          200, R"({"tunnels":[{"tunnelId":"t-1","applicationId":"app-1","publicSlug":"demo",)"
                               R"("visibility":"public","localPort":3000,"projectSlug":"demo"}]})"));
    testing::DaemonProcess daemon;
    daemon.state_in(dir.path())
        .env("ONDREL_HOME", (dir / "home").string())
        .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
        .args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "5"})
        .open_file_limit(kOpenFileLimit);
    daemon.start();
    if (!daemon.wait_for_output("bootstrapped published application tunnel after daemon startup", 60s)) {
      state.SkipWithError("the daemon did not publish the application");
      return;
    }
    static const std::regex kAddr("started local app server .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    const std::string out = daemon.stdout_so_far();
    if (!std::regex_search(out, m, kAddr)) {
      state.SkipWithError("no local app server address in the log");
      return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(2s);
    record(state, "idle", daemon.pid(), 0);

    const auto start = SteadyClock::now();
    const std::size_t telemetry_before = cloud.request_count(kTelemetry);
    testing::HalfSentClients clients(port, kClients);
    state.counters["clients_opened"] = static_cast<double>(clients.opened());
    std::this_thread::sleep_until(start + 1s);
    testing::script_file_operation(cloud, testing::list_folder_operation("l-1", work.path().string()));
    const auto queued = SteadyClock::now();
    double answered_after = -1;
    bool recorded_load = false;
    while (SteadyClock::now() < start + 12s) {
      if (answered_after < 0 && cloud.request_count(testing::kFileOperationCompleteRoute) > 0) {
        answered_after = std::chrono::duration<double>(SteadyClock::now() - queued).count();
      }
      if (!recorded_load && SteadyClock::now() >= start + 3s) {
        record(state, "loaded_3s", daemon.pid(), clients.still_open());
        recorded_load = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    const std::size_t telemetry = cloud.request_count(kTelemetry) - telemetry_before;
    std::this_thread::sleep_until(start + 13s);
    record(state, "loaded_13s", daemon.pid(), clients.still_open());
    const int status = status_within(port, 5s);
    state.counters["new_request_status"] = status;
    clients.close_all();
    std::this_thread::sleep_for(2s);
    record(state, "closed", daemon.pid(), 0);
    const auto run = daemon.stop();
    const std::size_t emfile = occurrences(run.out + run.err, "Too many open files");
    state.counters["telemetry_posts_12s"] = static_cast<double>(telemetry);
    state.counters["file_op_answer_s"] = answered_after;
    state.counters["emfile_lines"] = static_cast<double>(emfile);
    std::printf("clients opened %zu; telemetry posts in 12 s: %zu; file operation answered after %.2f s; "
                "new request at 13 s: %d; \"Too many open files\" lines: %zu\n",
                clients.opened(), telemetry, answered_after, status, emfile);
  }
}
BENCHMARK(BM_HalfSentConnections)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
