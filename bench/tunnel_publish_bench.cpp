// The publisher end to end, as the daemon runs it, with inputs as they come. How to run it and
// which inputs each part uses, and why: bench/README.md.
//
// The project folder lies where application jobs put it, ".velk_data/Projects/bench-site" in an
// agent home (ONDREL_HOME) as deep as the default one, and every local server here serves it
// through the daemon's own opener (apps::open_published_folder), which walks down from "/" to it
// on every request. Its files come in ten sizes spread around each nominal size (1 KiB, 1 MiB,
// 8 MiB, the last at or below the relay cap), and the broker, a program of its own
// (`fake-broker --varied-ids`, so that the RssAnon of this process is the tunnel side's alone),
// gives each request an id of its own length, 4 to 40 characters. Side by side, against the same
// local server, each relay with its own broker:
//   - direct: GETs on one keep-alive connection straight to the local server;
//   - reference: the careful synchronous relay of reference_relay.h, a program of its own;
//   - tunnel: the published application, as the daemon runs it.
// Every relay gets the same settle time once its connection runs, and warm-up requests before
// the measured ones. In each of VELK_BENCH_ROUNDS rounds (5 by default): the static 1 KiB GET
// straight to a server walking from the home and to one whose folder is opened by its path, in
// turns (p50, p99); the two relays in turns: 2,000 sequential GETs of the 1 KiB files (p50, p99,
// and what each relay adds to direct; relays are timed by the broker from the "http.request"
// frame sent to the "http.response" received); steady-state MiB/s and per-request p50 / p99 at
// 1 MiB and 8 MiB one request in flight, and at 1 MiB with 8 and 64 in flight; and RssAnon
// before, at the peak of and 10 s after 14 bursts of 8 concurrent 8 MiB answers spread over as
// many applications as the tunnel has workers (in a fresh process of this program,
// VELK_BENCH_PART=bursts). Then the medians and the goal ratios, and once: a 10 MiB file answered
// 502, memory per in-flight request (8 at the cap, 100 small ones held by the raw peer) and the
// peak while the local server streams 1 GiB.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <optional>
#include <regex>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/apps/application_folders.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/foundation/large_allocations.h"
#include "daemon/foundation/log.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/raw_http_peer.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/publisher.h"
#include "tunnel/connection/connection.h"
#include "tunnel/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tunnel = velk::tunnel;
namespace apps = velk::daemon::apps;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCredential = "cred-bench-0123456789abcdef";
constexpr std::size_t kMiB = 1024 * 1024;

double rss_anon_kib() { return velk::testing::process_status_kib(::getpid(), "RssAnon"); }

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void make_file(const fs::path& path, std::uint64_t size, bool sparse) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (sparse) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate");
  } else {
    std::string block(64 * 1024, 'b');
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      const auto n = std::min<std::uint64_t>(block.size(), size - done);
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write");
    }
  }
  ::close(fd);
}

// Samples RssAnon every millisecond while it lives; the peak seen.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_anon_kib());
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  double stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), rss_anon_kib());
  }
  ~PeakSampler() {
    if (thread_.joinable()) stop();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// A keep-alive HTTP/1.1 client on one loopback connection; bodies are counted, not kept. The
// head is read in large reads like the body, and its Content-Length found by a plain scan.
class DirectClient {
 public:
  explicit DirectClient(std::uint16_t port) : fd_(velk::testing::connect_loopback(port)), buffer_(256 * 1024) {}
  ~DirectClient() { ::close(fd_); }
  // Status and body length; status -1 when the connection failed.
  std::pair<int, std::uint64_t> get(const std::string& path) {
    velk::testing::send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string_view head;
    for (;;) {
      head = std::string_view(buffer_.data(), have_);
      if (const auto end = head.find("\r\n\r\n"); end != std::string_view::npos) {
        head = head.substr(0, end + 4);
        break;
      }
      if (have_ == buffer_.size() || !fill()) return {-1, 0};
    }
    if (head.size() < 12) return {-1, 0};
    const int status = std::atoi(head.data() + 9);
    std::uint64_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      constexpr std::string_view kName = "content-length:";
      const auto line = head.substr(at + 2);
      if (line.size() > kName.size() &&
          std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); })) {
        length = std::strtoull(line.data() + kName.size(), nullptr, 10);
      }
    }
    // Body bytes that came with the head, then the rest straight from the socket.
    const std::size_t after_head = have_ - head.size();
    const std::uint64_t in_buffer = std::min<std::uint64_t>(after_head, length);
    std::uint64_t left = length - in_buffer;
    const std::size_t consumed = head.size() + static_cast<std::size_t>(in_buffer);
    std::memmove(buffer_.data(), buffer_.data() + consumed, have_ - consumed);
    have_ -= consumed;
    while (left > 0) {
      const ssize_t n = ::recv(fd_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), left), 0);
      if (n <= 0) return {-1, length - left};
      left -= static_cast<std::uint64_t>(n);
    }
    return {status, length};
  }

 private:
  bool fill() {
    const ssize_t n = ::recv(fd_, buffer_.data() + have_, buffer_.size() - have_, 0);
    if (n <= 0) return false;
    have_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t have_ = 0;
};

struct Timed {
  std::vector<double> micros;
  std::vector<int> statuses;
  std::vector<std::uint64_t> bytes;
  double elapsed_micros = 0;  // the measured requests, first sent to last answered
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The same for every relay: from its connection running (first ping in) to the load's start.
constexpr auto kSettle = 200ms;

// One broker program with its load.
class Broker {
 public:
  Broker(std::size_t requests, const std::string& path, std::size_t in_flight, std::size_t warm_up = 0)
      : process_(fs::path(VELK_TESTING_BIN_DIR) / "fake-broker"), go_(dir_ / "go") {
    process_.args({"--credential", kCredential, "--requests", std::to_string(requests), "--path", path,
                   "--in-flight", std::to_string(in_flight), "--warm-up", std::to_string(warm_up), "--go-file",
                   go_.string(), "--varied-ids"});
    process_.start();
    const std::regex url("fake broker listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    std::smatch m;
    std::string out;
    if (!process_.wait_until(
            [&](const std::string& o, const std::string&) {
              out = o;
              return std::regex_search(out, m, url);
            },
            30s)) {
      throw std::runtime_error("fake-broker did not start: " + process_.stderr_so_far());
    }
    url_ = m[1];
  }
  ~Broker() { process_.stop(); }

  const std::string& url() const { return url_; }
  void stop() { process_.stop(); }

  tunnel::TunnelClientConfig config(const std::string& application_id) const {
    tunnel::TunnelClientConfig c;
    c.cloud_api_base_url = url_;
    c.application_id = application_id;
    c.device_id = "bench-device";
    c.device_credential = kCredential;
    // As the daemon's runtime folder, where large answers wait for their turn.
    c.answer_spill_folder = dir_.path();
    return c;
  }
  // Waits for the relay's connection to run, then settles.
  void settle() {
    if (!wait_for("tunnel running\n")) throw std::runtime_error("no relay connected to the broker");
    std::this_thread::sleep_for(kSettle);
  }
  void go() const { velk::testing::write_file(go_, "go"); }
  bool wait_for(std::string_view text) { return process_.wait_for_output(text, 10min); }
  Timed results() {
    wait_for("done\n");
    Timed timed;
    std::istringstream lines(process_.stdout_so_far());
    std::string word;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::size_t index;
      double micros;
      int status;
      std::uint64_t bytes;
      if (!(fields >> word)) continue;
      if (word == "request" && fields >> index >> micros >> status >> bytes) {
        timed.micros.push_back(micros);
        timed.statuses.push_back(status);
        timed.bytes.push_back(bytes);
      } else if (word == "elapsed") {
        fields >> timed.elapsed_micros;
      }
    }
    return timed;
  }

 private:
  velk::testing::TempDir dir_{"velk-bench-broker"};
  velk::testing::DaemonProcess process_;
  fs::path go_;
  std::string url_;
};

// The size of file `k` of ten around a nominal size: from `low` to `high` in even steps, dealt
// out of order ((k * 7) % 10) so that neighbouring requests differ, and a few odd bytes off.
std::uint64_t spread_size(int k, std::uint64_t low, std::uint64_t high) {
  const int step = k * 7 % 10;
  const std::uint64_t size = low + (high - low) * static_cast<std::uint64_t>(step) / 9;
  return size == high ? size : size + static_cast<std::uint64_t>(step) * 3;
}

constexpr const char* kProject = "bench-site";

// An agent home as deep as the default one, with the project folder where application jobs make
// it: small/, mb/ and big/ hold ten files each around 1 KiB, 1 MiB and 8 MiB (+-12.5 %; the
// 8 MiB ones from 12.5 % below up to the relay cap, as a larger one is not relayed).
struct Fixture {
  velk::testing::TempDir dir{"velk-bench-site"};
  fs::path home = dir / "var/lib/velk-ondrel/setup/runtime/ondrel/data";
  fs::path project = home / ".velk_data" / "Projects" / kProject;
  Fixture() {
    for (int k = 0; k < 10; ++k) {
      const std::string name = std::to_string(k) + ".bin";
      make_file(project / "small" / name, spread_size(k, 1024 - 128, 1024 + 128), false);
      make_file(project / "mb" / name, spread_size(k, kMiB - kMiB / 8, kMiB + kMiB / 8), false);
      make_file(project / "big" / name, spread_size(k, tunnel::kResponseCap / 8 * 7, tunnel::kResponseCap), false);
    }
    make_file(project / "ten.bin", 10 * kMiB, false);
    make_file(project / "huge.bin", 1024 * kMiB, true);
  }
};

// The project folder as the daemon serves a published application: found below the agent home
// named by ONDREL_HOME, then walked to afresh on every request.
tunnel::ServedFolder walked_folder() {
  auto project = apps::locate_project_folder(std::nullopt, kProject, kProject);
  if (!project) throw std::runtime_error("no project folder: " + project.error().to_string());
  auto folder = apps::open_published_folder(*project);
  if (!folder || !*folder) throw std::runtime_error("the project folder cannot be served");
  return std::move(**folder);
}

tunnel::LocalAppServerHandle start_server(tunnel::ServedFolder folder) {
  auto server = tunnel::start_local_app_server(tunnel::publisher_runtime(), std::move(folder), 0);
  if (!server) throw std::runtime_error("local server: " + server.error().to_string());
  return std::move(*server);
}

// What a relay is asked: `requests` measured GETs of `path` after `warm_up` ones, `in_flight` at a time.
struct Load {
  std::string path;
  std::size_t requests = 0;
  std::size_t warm_up = 0;
  std::size_t in_flight = 1;
};

// Publishes the fixture, runs the broker's load, and returns its timings and the local port.
struct PublishedRun {
  Timed timed;
  std::uint16_t port = 0;
  double rss_before_kib = 0;
  double rss_peak_kib = 0;
};

std::uint16_t local_port_in(const velk::testing::LogCapture& logs) {
  const std::regex addr("local_addr=127\\.0\\.0\\.1:([0-9]+)");
  std::uint16_t port = 0;
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, addr)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return port;
}

// The peak sampler reads /proc every millisecond, which contends with the workers' page faults:
// only memory runs use it.
PublishedRun publish_and_run(const Load& load, const std::string& application_id,
                             bool sample_peak = false) {
  Broker broker(load.requests, load.path, load.in_flight, load.warm_up);
  velk::testing::LogCapture logs;
  auto& manager = tunnel::APPLICATION_TUNNEL_MANAGER();
  auto url = manager.publish_sync(broker.config(application_id), walked_folder());
  if (!url) throw std::runtime_error("publish failed: " + url.error().to_string());
  PublishedRun run;
  run.port = local_port_in(logs);
  broker.settle();
  run.rss_before_kib = rss_anon_kib();
  std::optional<PeakSampler> sampler;
  if (sample_peak) sampler.emplace();
  broker.go();
  run.timed = broker.results();
  if (sampler) run.rss_peak_kib = sampler->stop();
  (void)manager.unpublish_sync(application_id);
  return run;
}

Timed direct_run(std::uint16_t port, const Load& load) {
  Timed timed;
  DirectClient client(port);
  for (std::size_t i = 0; i < load.warm_up + load.requests; ++i) {
    std::string p = load.path;
    // The broker's rule.
    if (const auto at = p.find("{i}"); at != std::string::npos) p.replace(at, 3, std::to_string(i % 10));
    const auto start = SteadyClock::now();
    const auto [status, bytes] = client.get(p);
    if (i < load.warm_up) continue;
    timed.micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    timed.statuses.push_back(status);
    timed.bytes.push_back(bytes);
  }
  return timed;
}

// Throughput of the measured requests: their bytes over the time from the first sent to the last
// answered, so requests in flight together count once.
double mib_per_second(const Timed& timed) {
  double bytes = 0;
  for (const auto b : timed.bytes) bytes += static_cast<double>(b);
  return timed.elapsed_micros > 0 ? bytes / static_cast<double>(kMiB) / (timed.elapsed_micros / 1e6) : 0;
}

// The same load through the reference relay, a program of its own, against its own broker and the
// given local server.
Timed reference_run(std::uint16_t port, const Load& load) {
  Broker broker(load.requests, load.path, load.in_flight, load.warm_up);
  velk::testing::DaemonProcess relay(fs::path(VELK_BENCH_BIN_DIR) / "reference-relay");
  relay.args({broker.url(), "bench-device", "bench-reference", kCredential, std::to_string(port)});
  relay.start();
  broker.settle();
  broker.go();
  auto timed = broker.results();
  broker.stop();  // the relay ends with its connection
  relay.stop();
  return timed;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// RssAnon of this process around 14 bursts of 8 concurrent 8 MiB answers, one application per
// tunnel worker, the bursts dealt to them in turn.
struct BurstMemory {
  double idle_kib = 0;
  double peak_kib = 0;
  double after_kib = 0;
};

BurstMemory burst_memory() {
  constexpr std::size_t kBursts = 14;
  constexpr std::size_t kPerBurst = 8;
  const std::size_t applications = std::min(kBursts, tunnel::publisher_runtime().worker_count());
  auto& manager = tunnel::APPLICATION_TUNNEL_MANAGER();
  std::vector<std::unique_ptr<Broker>> brokers;
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < applications; ++k) {
    const std::size_t bursts = kBursts / applications + (k < kBursts % applications ? 1 : 0);
    brokers.push_back(std::make_unique<Broker>(bursts * kPerBurst, "/big/{i}.bin", kPerBurst));
    ids.push_back("bench-burst-" + std::to_string(k));
    auto url = manager.publish_sync(brokers.back()->config(ids.back()), walked_folder());
    if (!url) throw std::runtime_error("publish failed: " + url.error().to_string());
  }
  for (auto& broker : brokers) broker->settle();
  BurstMemory memory;
  memory.idle_kib = rss_anon_kib();
  PeakSampler sampler;
  for (auto& broker : brokers) {
    broker->go();
    (void)broker->results();
  }
  memory.peak_kib = sampler.stop();
  std::this_thread::sleep_for(10s);
  memory.after_kib = rss_anon_kib();
  for (const auto& id : ids) (void)manager.unpublish_sync(id);
  return memory;
}

// The same in a fresh process of this program, so that idle is the tunnel's own idle and not what
// the loads before kept.
BurstMemory burst_memory_in_fresh_process(const Fixture& site) {
  velk::testing::DaemonProcess child(fs::read_symlink("/proc/self/exe"));
  child.env("VELK_BENCH_PART", "bursts").env("ONDREL_HOME", site.home.string());
  const auto result = child.run(10min);
  BurstMemory memory;
  std::istringstream fields(result.out.substr(std::min(result.out.size(), result.out.find("bursts "))));
  std::string word;
  if (!(fields >> word >> memory.idle_kib >> memory.peak_kib >> memory.after_kib)) {
    throw std::runtime_error("burst memory run failed: " + result.out + result.err);
  }
  return memory;
}

// One round's figures.
struct Round {
  std::string load;
  double walk_p50 = 0, walk_p99 = 0, by_path_p50 = 0, by_path_p99 = 0;  // static 1 KiB GET, microseconds
  double direct_p50 = 0, direct_p99 = 0;
  double added_p50[2] = {}, added_p99[2] = {};  // [reference, tunnel], microseconds
  std::vector<double> mib_s[2];                 // per throughput load
  std::vector<double> ms_p50[2], ms_p99[2];     // per throughput load, per request
  std::size_t stalls = 0;                       // tunnel requests at 35 ms or more
  BurstMemory memory;
};

const char* const kSide[2] = {"reference", "tunnel"};

}  // namespace

int main() {
  // The daemon's allocator setting (its main), so that the memory figures are the daemon's.
  velk::daemon::foundation::map_large_allocations();
  velk::daemon::foundation::log::set_filter("warn");
  if (const char* part = std::getenv("VELK_BENCH_PART"); part != nullptr && std::string_view(part) == "bursts") {
    const auto memory = burst_memory();
    std::printf("bursts %.0f %.0f %.0f\n", memory.idle_kib, memory.peak_kib, memory.after_kib);
    return 0;
  }
  Fixture site;
  ::setenv("ONDREL_HOME", site.home.c_str(), 1);
  std::printf("tunnel publisher benchmark (RssAnon of this process; the broker and the reference relay run apart)\n");

  const Load small{"/small/{i}.bin", 2000, 100, 1};
  const Load throughput[] = {{"/mb/{i}.bin", 80, 5, 1}, {"/big/{i}.bin", 20, 2, 1}, {"/mb/{i}.bin", 192, 8, 8},
                             {"/mb/{i}.bin", 192, 64, 64}};
  const char* const throughput_names[] = {"1 MiB x1", "8 MiB x1", "1 MiB x8", "1 MiB x64"};

  // VELK_BENCH_PART picks one load for profiling: "mb" (1 MiB files one at a time), "big" (8 MiB
  // files one at a time), "mb8" (1 MiB files 8 at a time), "mb64" (64 at a time) or "small" (GETs
  // of 1 KiB) through the tunnel, or the same with "-ref" through the reference relay; or "walk",
  // the static 1 KiB GET straight to a server walking from the home and to one opened by path.
  if (const char* part = std::getenv("VELK_BENCH_PART"); part != nullptr) {
    const std::string_view which(part);
    auto server = start_server(walked_folder());
    if (which == "walk") {
      auto by_path = start_server(tunnel::served_folder_at(site.project));
      for (int i = 0; i < 5; ++i) {
        const auto walk = direct_run(server.port(), small);
        const auto path = direct_run(by_path.port(), small);
        std::printf("static 1 KiB GET p50 / p99 (us): walking from the home %.1f / %.1f, opened by path %.1f / %.1f\n",
                    percentile(walk.micros, 0.5), percentile(walk.micros, 0.99), percentile(path.micros, 0.5),
                    percentile(path.micros, 0.99));
      }
      return 0;
    }
    const bool reference = which.ends_with("-ref");
    const Load& load = which.starts_with("small") ? small
                       : which.starts_with("mb64") ? throughput[3]
                       : which.starts_with("mb8")  ? throughput[2]
                       : which.starts_with("big")  ? throughput[1]
                                                   : throughput[0];
    // Page faults of this process (the tunnel and the local server; the broker and the reference
    // relay run apart) per request, warm-up included: what fresh buffers cost shows here first.
    for (int i = 0; i < 5; ++i) {
      const long faults_before = minor_faults();
      const auto timed = reference ? reference_run(server.port(), load) : publish_and_run(load, "bench-part").timed;
      const double faults = static_cast<double>(minor_faults() - faults_before);
      std::printf("%s through the %s: %.1f MiB/s, p50 %.1f us, p99 %.1f us, %.0f page faults per request\n", part,
                  reference ? "reference" : "tunnel", mib_per_second(timed), percentile(timed.micros, 0.5),
                  percentile(timed.micros, 0.99), faults / static_cast<double>(load.requests + load.warm_up));
    }
    return 0;
  }

  // One local server for the direct GETs and the reference relay; each publish has its own. Both
  // walk from the home as the daemon's do; the second server, for the walk's cost alone, opens
  // the folder by its path.
  auto server = start_server(walked_folder());
  const std::uint16_t port = server.port();
  auto by_path_server = start_server(tunnel::served_folder_at(site.project));

  // First, before any load leaves memory kept.
  {
    auto eight = publish_and_run({"/big/{i}.bin", 8, 0, 8}, "bench-eight", true);
    std::printf("memory, before the rounds: 8 concurrent 8 MiB requests: peak growth %.0f KiB, %.0f KiB per request\n",
                eight.rss_peak_kib - eight.rss_before_kib, (eight.rss_peak_kib - eight.rss_before_kib) / 8);
  }

  int round_count = 5;
  if (const char* text = std::getenv("VELK_BENCH_ROUNDS"); text != nullptr) round_count = std::max(1, std::atoi(text));
  std::vector<Round> rounds;
  std::size_t failed = 0;  // answers other than 200
  const auto count_failed = [&failed](const Timed& timed) {
    for (const int status : timed.statuses) failed += status != 200 ? 1 : 0;
  };
  for (int r = 0; r < round_count; ++r) {
    Round round;
    round.load = load_average();
    // The walk's cost: the two servers in turns.
    for (int turn = 0; turn < 2; ++turn) {
      const bool walk = (turn + r) % 2 == 0;
      const auto timed = direct_run(walk ? port : by_path_server.port(), small);
      (walk ? round.walk_p50 : round.by_path_p50) = percentile(timed.micros, 0.50);
      (walk ? round.walk_p99 : round.by_path_p99) = percentile(timed.micros, 0.99);
    }
    const auto direct = direct_run(port, small);
    round.direct_p50 = percentile(direct.micros, 0.50);
    round.direct_p99 = percentile(direct.micros, 0.99);
    // The two relays take turns going first.
    const auto run = [&](int side, const Load& load, const std::string& id) {
      auto timed = side == 0 ? reference_run(port, load) : publish_and_run(load, id).timed;
      count_failed(timed);
      return timed;
    };
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn + r) % 2;
      const auto timed = run(side, small, "bench-latency");
      round.added_p50[side] = percentile(timed.micros, 0.50) - round.direct_p50;
      round.added_p99[side] = percentile(timed.micros, 0.99) - round.direct_p99;
      if (side == 1) {
        for (const double us : timed.micros) round.stalls += us >= 35'000 ? 1 : 0;
      }
    }
    for (std::size_t l = 0; l < std::size(throughput); ++l) {
      for (int turn = 0; turn < 2; ++turn) {
        const int side = (turn + r + static_cast<int>(l)) % 2;
        const auto timed = run(side, throughput[l], "bench-throughput");
        round.mib_s[side].push_back(mib_per_second(timed));
        round.ms_p50[side].push_back(percentile(timed.micros, 0.50) / 1000);
        round.ms_p99[side].push_back(percentile(timed.micros, 0.99) / 1000);
      }
    }
    round.memory = burst_memory_in_fresh_process(site);

    std::printf("round %d (load average %s):\n", r + 1, round.load.c_str());
    std::printf("  static 1 KiB GET p50 / p99 (us): walking from the home %.1f / %.1f, opened by path %.1f / %.1f\n",
                round.walk_p50, round.walk_p99, round.by_path_p50, round.by_path_p99);
    std::printf("  1 KiB GET (us): direct p50 %.1f p99 %.1f; added p50 / p99: reference %.1f / %.1f, tunnel %.1f / %.1f"
                " (tunnel at 35 ms or more: %zu)\n",
                round.direct_p50, round.direct_p99, round.added_p50[0], round.added_p99[0], round.added_p50[1],
                round.added_p99[1], round.stalls);
    std::printf("  MiB/s, ms p50/p99 ");
    for (const char* name : throughput_names) std::printf(" %17s", name);
    std::printf("\n");
    for (int side = 0; side < 2; ++side) {
      std::printf("  %-16s  ", kSide[side]);
      for (const double v : round.mib_s[side]) std::printf(" %17.1f", v);
      std::printf("\n  %-16s  ", "");
      for (std::size_t l = 0; l < round.ms_p50[side].size(); ++l) {
        std::printf(" %8.2f/%8.2f", round.ms_p50[side][l], round.ms_p99[side][l]);
      }
      std::printf("\n");
    }
    std::printf("  RssAnon (KiB, fresh process), 14 bursts of 8 x 8 MiB over %zu applications: idle %.0f, peak %.0f, "
                "10 s after %.0f "
                "(+%.0f)\n",
                std::min<std::size_t>(14, tunnel::publisher_runtime().worker_count()), round.memory.idle_kib,
                round.memory.peak_kib, round.memory.after_kib, round.memory.after_kib - round.memory.idle_kib);
    std::fflush(stdout);
    rounds.push_back(std::move(round));
  }

  const auto over_rounds = [&rounds](auto figure) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(figure(round));
    return median(values);
  };
  std::printf("medians over %d rounds:\n", round_count);
  std::printf("  static 1 KiB GET p50 / p99 (us): walking from the home %.1f / %.1f, opened by path %.1f / %.1f\n",
              over_rounds([](const Round& r) { return r.walk_p50; }),
              over_rounds([](const Round& r) { return r.walk_p99; }),
              over_rounds([](const Round& r) { return r.by_path_p50; }),
              over_rounds([](const Round& r) { return r.by_path_p99; }));
  std::printf("  1 KiB GET added p50 / p99 (us): reference %.1f / %.1f, tunnel %.1f / %.1f\n",
              over_rounds([](const Round& r) { return r.added_p50[0]; }),
              over_rounds([](const Round& r) { return r.added_p99[0]; }),
              over_rounds([](const Round& r) { return r.added_p50[1]; }),
              over_rounds([](const Round& r) { return r.added_p99[1]; }));
  std::printf("  MiB/s, ms p50/p99 ");
  for (const char* name : throughput_names) std::printf(" %17s", name);
  std::printf("\n");
  for (int side = 0; side < 2; ++side) {
    std::printf("  %-16s  ", kSide[side]);
    for (std::size_t l = 0; l < std::size(throughput); ++l) {
      std::printf(" %17.1f", over_rounds([side, l](const Round& r) { return r.mib_s[side][l]; }));
    }
    std::printf("\n  %-16s  ", "");
    for (std::size_t l = 0; l < std::size(throughput); ++l) {
      std::printf(" %8.2f/%8.2f", over_rounds([side, l](const Round& r) { return r.ms_p50[side][l]; }),
                  over_rounds([side, l](const Round& r) { return r.ms_p99[side][l]; }));
    }
    std::printf("\n");
  }
  std::printf("  RssAnon (KiB): idle %.0f, peak %.0f, 10 s after %.0f\n",
              over_rounds([](const Round& r) { return r.memory.idle_kib; }),
              over_rounds([](const Round& r) { return r.memory.peak_kib; }),
              over_rounds([](const Round& r) { return r.memory.after_kib; }));
  std::printf("goal ratios (median of the rounds' own):\n");
  std::printf("  tunnel / reference at 1 MiB:            %6.2f  (goal >= 1.0)\n",
              over_rounds([](const Round& r) { return r.mib_s[1][0] / r.mib_s[0][0]; }));
  std::printf("  tunnel / reference at 8 MiB:            %6.2f  (goal >= 1.0)\n",
              over_rounds([](const Round& r) { return r.mib_s[1][1] / r.mib_s[0][1]; }));
  std::printf("  added 1 KiB p50, tunnel / reference:    %6.2f  (goal <= 1.3)\n",
              over_rounds([](const Round& r) { return r.added_p50[1] / r.added_p50[0]; }));
  std::printf("  tunnel 8 / 1 in flight at 1 MiB:        %6.2f  (goal >= 0.9)\n",
              over_rounds([](const Round& r) { return r.mib_s[1][2] / r.mib_s[1][0]; }));
  std::printf("  tunnel 64 / 1 in flight at 1 MiB:       %6.2f  (goal >= 0.9)\n",
              over_rounds([](const Round& r) { return r.mib_s[1][3] / r.mib_s[1][0]; }));
  std::printf("  RssAnon 10 s after bursts - idle (MiB): %6.1f  (goal <= 48)\n",
              over_rounds([](const Round& r) { return (r.memory.after_kib - r.memory.idle_kib) / 1024; }));
  std::printf("  static 1 KiB GET p50, walking / by path: %5.2f\n",
              over_rounds([](const Round& r) { return r.walk_p50 / r.by_path_p50; }));
  if (failed > 0) std::printf("  WARNING: %zu answers were not 200\n", failed);

  {
    auto tunnel_ten = publish_and_run({"/ten.bin", 1, 0, 1}, "bench-ten").timed;
    std::printf("one 10 MiB file through the tunnel: status %d (over the relay cap)\n",
                tunnel_ten.statuses.empty() ? -1 : tunnel_ten.statuses[0]);
  }
  server.shutdown();
  by_path_server.shutdown();
  std::printf("memory:\n");
  // 100 small requests held in flight by the raw peer.
  {
    velk::testing::RawHttpPeer peer;
    auto held = velk::testing::RawHttpAnswer::make(200, {{"Content-Type", "text/plain"}}, "late");
    held.held = true;
    peer.answer("/held", held);
    Broker broker(100, "/held", 100);
    auto config = broker.config("bench-held");
    config.local_port = peer.port();
    auto handle = tunnel::start_tunnel_blocking(tunnel::publisher_runtime(), config);
    if (!handle) return 1;
    broker.settle();
    const double before = rss_anon_kib();
    broker.go();
    broker.wait_for("sent 100");
    peer.wait_for_requests(100, 60s);
    std::this_thread::sleep_for(100ms);
    const double during = rss_anon_kib();
    peer.release("/held");
    const auto timed = broker.results();
    std::printf("  100 held small requests: growth %.0f KiB, %.1f KiB per request (%zu answered)\n", during - before,
                (during - before) / 100, timed.micros.size());
    handle->shutdown();
  }

  // The peak while the local server streams a 1 GiB file.
  {
    auto server = start_server(walked_folder());
    std::this_thread::sleep_for(100ms);
    const double before = rss_anon_kib();
    PeakSampler sampler;
    const auto start = SteadyClock::now();
    const auto [status, bytes] = DirectClient(server.port()).get("/huge.bin");
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double peak = sampler.stop();
    std::printf("  1 GiB file streamed (status %d, %llu bytes, %.0f MiB/s): RssAnon before %.0f KiB, peak %.0f KiB "
                "(+%.0f KiB)\n",
                status, static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / kMiB / seconds, before,
                peak, peak - before);
    server.shutdown();
  }
  return 0;
}
