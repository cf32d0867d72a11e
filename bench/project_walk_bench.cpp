// A static 1 KiB GET from the local app server over one keep-alive connection, with the project
// folder found the daemon's way on every request (from "/" through an agent home 11 folders deep,
// then ".velk_data/Projects/demo") against the folder opened by its path:
//   BM_StaticGet/daemon_walk     the daemon's walk (reopen_project_folder)
//   BM_StaticGet/opened_by_path  the folder opened by its path (served_folder_at)
//
//   build-bench/bench/project_walk_bench
// Or N GETs without the benchmark harness, for counting the system calls they make:
//   strace -c -f build-bench/bench/project_walk_bench --gets 10000 daemon_walk
// Two comparisons with their limits, each side by side in one run, through the daemon's walk on a
// runtime with a worker per core as the publisher builds it:
//   project_walk_bench --index-vs-file   warm "/" against a warm GET of a file of the same size
//                                        (1, 16 and 96 KiB), p50 and p99; limit: "/" p50 <= 1.25x
//   project_walk_bench --cold-files      (root) the first GETs of 1,000 small files (0.5-4 KiB)
//                                        after drop_caches, 8 and 64 in flight, against a plain
//                                        reader with as many threads; limit at 8: <= 2x
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/apps/application_folders.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace velk;

// The home, its project and the two servers of it, made once.
struct Site {
  testing::TempDir dir{"velk-walk-bench"};
  fs::path home;
  tunnel::TunnelRuntime runtime{1, "velk-tunnel-pub"};
  std::optional<tunnel::LocalAppServerHandle> walked;
  std::optional<tunnel::LocalAppServerHandle> by_path;

  Site() {
    home = dir.path();
    // An agent home 11 folders below "/" in all.
    for (auto depth = std::distance(home.begin(), home.end()) - 1; depth < 11; ++depth) home /= "h";
    const fs::path project = home / ".velk_data/Projects/demo";
    testing::write_file(project / "app.js", std::string(1024, 'x'));
    tunnel::ServedFolder folder{
        [home = home](daemon::foundation::LookupMode mode) { return daemon::apps::reopen_project_folder(home, "demo", mode); },
        project};
    walked.emplace(std::move(*tunnel::start_local_app_server(runtime, std::move(folder), 0)));
    by_path.emplace(std::move(*tunnel::start_local_app_server(runtime, project, 0)));
  }
};

Site& site() {
  static Site s;
  return s;
}

// One keep-alive connection; each call one GET of `target` read whole.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(testing::connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool get(std::string_view target = "/app.js") {
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!testing::send_all(fd_, request) || !testing::recv_until(fd_, buffer_, "\r\n\r\n")) return false;
    const auto end = buffer_.find("\r\n\r\n") + 4;
    const auto at = buffer_.find("content-length: ");
    if (at == std::string::npos || at > end) return false;
    const std::size_t length = std::stoul(buffer_.substr(at + 16));
    if (!testing::recv_at_least(fd_, buffer_, end + length)) return false;
    buffer_.erase(0, end + length);
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

std::uint16_t port_of(std::string_view which) {
  return which == "daemon_walk" ? site().walked->port() : site().by_path->port();
}

void BM_StaticGet(benchmark::State& state, std::string_view which) {
  Client client(port_of(which));
  for (auto _ : state) {
    if (!client.get()) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_StaticGet, daemon_walk, "daemon_walk")->UseRealTime();
BENCHMARK_CAPTURE(BM_StaticGet, opened_by_path, "opened_by_path")->UseRealTime();

using Clock = std::chrono::steady_clock;

// A home as deep as the site's, with the daemon's opener for project `name` below it, served on a
// runtime with a worker per core.
struct Projects {
  testing::TempDir dir{"velk-walk-bench"};
  fs::path home;
  tunnel::TunnelRuntime runtime{std::max(1u, std::thread::hardware_concurrency()), "velk-tunnel-pub"};
  std::vector<tunnel::LocalAppServerHandle> servers;

  Projects() {
    home = dir.path();
    for (auto depth = std::distance(home.begin(), home.end()) - 1; depth < 11; ++depth) home /= "h";
  }
  fs::path project(const std::string& name) const { return home / ".velk_data/Projects" / name; }
  std::uint16_t serve(const std::string& name) {
    tunnel::ServedFolder folder{[home = home, name](daemon::foundation::LookupMode mode) {
                                  return daemon::apps::reopen_project_folder(home, name, mode);
                                },
                                project(name)};
    servers.push_back(std::move(*tunnel::start_local_app_server(runtime, std::move(folder), 0)));
    return servers.back().port();
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Warm "/" against a warm file of the same size, requests of the two interleaved.
int index_vs_file() {
  constexpr double kLimit = 1.25;
  constexpr int kWarm = 300;
  constexpr int kMeasured = 4000;
  Projects projects;
  bool within = true;
  std::cout << "size      / p50 us  / p99 us  file p50 us  file p99 us  ratio p50  limit\n";
  for (const std::size_t size : {std::size_t{1024}, std::size_t{16 * 1024}, std::size_t{96 * 1024}}) {
    const std::string name = "page-" + std::to_string(size / 1024) + "k";
    // A page and a script of one size, as a build writes them.
    const std::string head = "<!doctype html><html><head><title>bench</title></head><body>";
    const std::string tail = "</body></html>\n";
    // Mostly ASCII, with a letter outside it now and then, as a page's text has.
    const std::size_t text = size - head.size() - tail.size();
    std::string body;
    while (body.size() + 2 <= text) body += body.size() % 240 == 0 ? "\xC3\xA4" : "p";
    body.append(text - body.size(), 'p');
    testing::write_file(projects.project(name) / "index.html", head + body + tail);
    testing::write_file(projects.project(name) / "app.js", std::string(size, 'x'));
    const auto port = projects.serve(name);
    // One connection for both, so that both run on one worker: which worker a connection lands
    // on moves a GET's time by more than the limit.
    Client client(port);
    for (int i = 0; i < kWarm; ++i) {
      if (!client.get("/") || !client.get("/app.js")) return 1;
    }
    std::vector<double> index_us, file_us;
    for (int i = 0; i < kMeasured; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool page = (turn == 0) == (i % 2 == 0);
        const auto start = Clock::now();
        if (!client.get(page ? "/" : "/app.js")) return 1;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (page ? index_us : file_us).push_back(us);
      }
    }
    const double ratio = percentile(index_us, 0.5) / percentile(file_us, 0.5);
    within = within && ratio <= kLimit;
    std::cout << std::fixed << std::setprecision(1) << std::setw(6) << size / 1024 << " KiB " << std::setw(9)
              << percentile(index_us, 0.5) << std::setw(10) << percentile(index_us, 0.99) << std::setw(13)
              << percentile(file_us, 0.5) << std::setw(13) << percentile(file_us, 0.99) << std::setprecision(2)
              << std::setw(11) << ratio << "  <= " << kLimit << (ratio <= kLimit ? "" : "  OVER") << "\n";
  }
  return within ? 0 : 3;
}

bool drop_caches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

// Runs `one(thread, index)` for indexes 0..count-1 on `threads` threads taking the next index in
// turn; the seconds it took, or a negative number when one failed.
template <class One>
double in_flight(std::size_t threads, std::size_t count, One one) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> running;
    for (std::size_t t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (std::size_t i = next++; i < count; i = next++) {
          if (!one(t, i)) failed = true;
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : seconds;
}

// The first GETs of 1,000 small files after the caches are dropped, against a plain reader.
int cold_files() {
  constexpr double kLimit = 2.0;
  constexpr std::size_t kFiles = 1000;
  constexpr int kRounds = 9;
  if (!drop_caches()) {
    std::cout << "cold files: needs root to drop the caches; skipped\n";
    return 0;
  }
  Projects projects;
  // Sizes of a build's small assets, in a folder of their own as a build lays them out.
  std::mt19937 random(51);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::size_t size = 512 + random() % (4096 - 512);
    names.push_back("assets/chunk-" + std::to_string(i) + ".js");
    testing::write_file(projects.project("cold") / names.back(), std::string(size, 'c'));
  }
  testing::write_file(projects.project("cold") / "index.html", "<p>cold</p>");
  const auto port = projects.serve("cold");
  const fs::path folder = projects.project("cold");
  bool within = true;
  for (const std::size_t threads : {std::size_t{8}, std::size_t{64}}) {
    std::vector<double> daemon_s, plain_s, ratios;
    for (int round = 0; round < kRounds; ++round) {
      std::shuffle(names.begin(), names.end(), random);
      const auto daemon = [&] {
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t t = 0; t < threads; ++t) clients.push_back(std::make_unique<Client>(port));
        drop_caches();
        return in_flight(threads, kFiles, [&](std::size_t t, std::size_t i) { return clients[t]->get("/" + names[i]); });
      };
      const auto plain = [&] {
        drop_caches();
        return in_flight(threads, kFiles, [&](std::size_t, std::size_t i) {
          const int fd = ::open((folder / names[i]).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return false;
          char buffer[8192];
          ssize_t n = 0;
          while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
          }
          ::close(fd);
          return n == 0;
        });
      };
      // Each goes first in turn, so drift falls on both alike.
      double d = 0, p = 0;
      if (round % 2 == 0) {
        d = daemon();
        p = plain();
      } else {
        p = plain();
        d = daemon();
      }
      if (d < 0 || p < 0) return 1;
      daemon_s.push_back(d);
      plain_s.push_back(p);
      ratios.push_back(d / p);
    }
    const double ratio = percentile(ratios, 0.5);
    const bool limited = threads == 8;
    if (limited) within = within && ratio <= kLimit;
    std::cout << std::fixed << std::setprecision(1) << kFiles << " cold files, " << threads
              << " in flight: daemon " << percentile(daemon_s, 0.5) * 1000 << " ms, plain reader "
              << percentile(plain_s, 0.5) * 1000 << " ms, ratio (median of " << kRounds << ") "
              << std::setprecision(2) << ratio;
    if (limited) std::cout << "  <= " << kLimit << (ratio <= kLimit ? "" : "  OVER");
    std::cout << "\n";
  }
  return within ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--index-vs-file") return index_vs_file();
  if (argc == 2 && std::string_view(argv[1]) == "--cold-files") return cold_files();
  if (argc == 4 && std::string_view(argv[1]) == "--gets") {
    Client client(port_of(argv[3]));
    for (long i = std::atol(argv[2]); i > 0; --i) {
      if (!client.get()) return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
