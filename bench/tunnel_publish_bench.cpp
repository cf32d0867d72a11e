// The publisher end to end: a fixture folder published through the fake broker, which runs as a
// program of its own (`fake-broker`) so that the RssAnon of this process is the tunnel side's
// alone. Side by side in one run:
//   - added latency: 2,000 sequential GETs of a 1 KiB file as "http.request" frames (frame sent to
//     "http.response" received, timed by the broker) against the same GETs on a keep-alive
//     connection straight to the local server; p50 and p99 of both;
//   - throughput: ten 1 MiB files in sequence and one file at the relay cap, tunnel against
//     direct; a 10 MiB file, over the cap, is answered 502;
//   - memory per in-flight request: 100 small requests held by the raw peer, and 8 concurrent
//     requests for a file at the cap; the peak while the local server streams a 1 GiB file.
// The tunnel socket keeps TCP no-delay off, as the tunnel library sets it.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/foundation/log.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/raw_http_peer.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"
#include "tunnel/local_app_server.h"
#include "tunnel/publisher.h"
#include "tunnel/tunnel_connection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tunnel = velk::tunnel;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCredential = "cred-bench-0123456789abcdef";
constexpr std::size_t kMiB = 1024 * 1024;

double rss_anon_kib() { return velk::testing::process_status_kib(::getpid(), "RssAnon"); }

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

// A keep-alive HTTP/1.1 client on one loopback connection; bodies are counted, not kept.
class DirectClient {
 public:
  explicit DirectClient(std::uint16_t port) : fd_(velk::testing::connect_loopback(port)) {}
  ~DirectClient() { ::close(fd_); }
  // Status and body length.
  std::pair<int, std::uint64_t> get(const std::string& path) {
    velk::testing::send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    const int status = std::stoi(head.substr(9, 3));
    std::smatch m;
    std::uint64_t length = 0;
    if (std::regex_search(head, m, std::regex("content-length: ([0-9]+)"))) length = std::stoull(m[1]);
    std::vector<char> buffer(256 * 1024);
    for (std::uint64_t left = length; left > 0;) {
      const ssize_t n = ::recv(fd_, buffer.data(), std::min<std::uint64_t>(buffer.size(), left), 0);
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    return {status, length};
  }

 private:
  int fd_;
};

struct Timed {
  std::vector<double> micros;
  std::vector<int> statuses;
  std::vector<std::uint64_t> bytes;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// One broker program with its load.
class Broker {
 public:
  Broker(std::size_t requests, const std::string& path, std::size_t in_flight)
      : process_(fs::path(VELK_TESTING_BIN_DIR) / "fake-broker"), go_(dir_ / "go") {
    process_.args({"--credential", kCredential, "--requests", std::to_string(requests), "--path", path,
                   "--in-flight", std::to_string(in_flight), "--go-file", go_.string()});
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

  tunnel::TunnelClientConfig config(const std::string& application_id) const {
    tunnel::TunnelClientConfig c;
    c.cloud_api_base_url = url_;
    c.application_id = application_id;
    c.device_id = "bench-device";
    c.device_credential = kCredential;
    return c;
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
      if (fields >> word && word == "request" && fields >> index >> micros >> status >> bytes) {
        timed.micros.push_back(micros);
        timed.statuses.push_back(status);
        timed.bytes.push_back(bytes);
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

struct Fixture {
  velk::testing::TempDir dir{"velk-bench-site"};
  Fixture() {
    make_file(dir / "small.bin", 1024, false);
    for (int i = 0; i < 10; ++i) make_file(dir / "mb" / (std::to_string(i) + ".bin"), kMiB, false);
    make_file(dir / "cap.bin", tunnel::kResponseCap, false);
    make_file(dir / "ten.bin", 10 * kMiB, false);
    make_file(dir / "huge.bin", 1024 * kMiB, true);
  }
};

// Publishes the fixture, runs the broker's load, and returns its timings and the local port.
struct PublishedRun {
  Timed timed;
  std::uint16_t port = 0;
  double rss_before_kib = 0;
  double rss_peak_kib = 0;
};

// The peak sampler reads /proc every millisecond, which contends with the workers' page faults:
// only memory runs use it.
PublishedRun publish_and_run(const Fixture& site, std::size_t requests, const std::string& path, std::size_t in_flight,
                             const std::string& application_id, bool sample_peak = false) {
  Broker broker(requests, path, in_flight);
  velk::testing::LogCapture logs;
  auto& manager = tunnel::APPLICATION_TUNNEL_MANAGER();
  auto url = manager.publish_sync(broker.config(application_id), site.dir.path());
  if (!url) throw std::runtime_error("publish failed: " + url.error().to_string());
  PublishedRun run;
  const std::regex addr("local_addr=127\\.0\\.0\\.1:([0-9]+)");
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, addr)) run.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  std::this_thread::sleep_for(200ms);  // the first ping and its pong settle
  run.rss_before_kib = rss_anon_kib();
  std::optional<PeakSampler> sampler;
  if (sample_peak) sampler.emplace();
  broker.go();
  run.timed = broker.results();
  if (sampler) run.rss_peak_kib = sampler->stop();
  (void)manager.unpublish_sync(application_id);
  return run;
}

Timed direct_run(std::uint16_t port, std::size_t requests, const std::string& path) {
  Timed timed;
  DirectClient client(port);
  for (std::size_t i = 0; i < requests; ++i) {
    std::string p = path;
    if (const auto at = p.find("{i}"); at != std::string::npos) p.replace(at, 3, std::to_string(i % 10));
    const auto start = SteadyClock::now();
    const auto [status, bytes] = client.get(p);
    timed.micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    timed.statuses.push_back(status);
    timed.bytes.push_back(bytes);
  }
  return timed;
}

double mib_per_second(const Timed& timed) {
  double seconds = 0;
  double bytes = 0;
  for (std::size_t i = 0; i < timed.micros.size(); ++i) {
    seconds += timed.micros[i] / 1e6;
    bytes += static_cast<double>(timed.bytes[i]);
  }
  return seconds > 0 ? bytes / static_cast<double>(kMiB) / seconds : 0;
}

}  // namespace

int main() {
  velk::daemon::foundation::log::set_filter("warn");
  Fixture site;
  std::printf("tunnel publisher benchmark (RssAnon of this process; the broker runs apart)\n");

  // VELK_BENCH_PART=mb runs only the tunnel's ten 1 MiB files, for profiling.
  if (const char* part = std::getenv("VELK_BENCH_PART"); part != nullptr && std::string_view(part) == "mb") {
    for (int i = 0; i < 5; ++i) {
      auto run = publish_and_run(site, 10, "/mb/{i}.bin", 1, "bench-mb");
      std::printf("ten 1 MiB files through the tunnel: %.1f MiB/s:", mib_per_second(run.timed));
      for (const double us : run.timed.micros) std::printf(" %.0f", us);
      std::printf("\n");
    }
    return 0;
  }

  // Added latency of a small request.
  {
    auto run = publish_and_run(site, 2000, "/small.bin", 1, "bench-latency");
    // The local server of the run has stopped; a second publish gives a port for the direct GETs.
    velk::testing::LogCapture logs;
    velk::daemon::foundation::log::set_filter("info");
    Broker idle(0, "/", 1);
    auto& manager = tunnel::APPLICATION_TUNNEL_MANAGER();
    if (!manager.publish_sync(idle.config("bench-direct"), site.dir.path())) return 1;
    velk::daemon::foundation::log::set_filter("warn");
    std::uint16_t port = 0;
    for (const auto& line : logs.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("local_addr=127\\.0\\.0\\.1:([0-9]+)"))) port = std::stoi(m[1]);
    }
    const auto direct = direct_run(port, 2000, "/small.bin");
    const double t50 = percentile(run.timed.micros, 0.50), t99 = percentile(run.timed.micros, 0.99);
    const double d50 = percentile(direct.micros, 0.50), d99 = percentile(direct.micros, 0.99);
    std::printf("latency, 2000 sequential GETs of 1 KiB (us):\n");
    std::printf("  tunnel  p50 %9.1f  p99 %9.1f  max %9.1f\n", t50, t99,
                *std::max_element(run.timed.micros.begin(), run.timed.micros.end()));
    std::printf("  direct  p50 %9.1f  p99 %9.1f  max %9.1f\n", d50, d99,
                *std::max_element(direct.micros.begin(), direct.micros.end()));
    std::printf("  added   p50 %9.1f  p99 %9.1f\n", t50 - d50, t99 - d99);
    std::size_t stalls = 0;
    for (const double us : run.timed.micros) stalls += us >= 35'000 ? 1 : 0;
    std::printf("  tunnel requests at 35 ms or more (delayed-ACK stalls): %zu\n", stalls);

    // Throughput, direct, on the same server.
    const auto direct_mb = direct_run(port, 10, "/mb/{i}.bin");
    const auto direct_cap = direct_run(port, 1, "/cap.bin");
    (void)manager.unpublish_sync("bench-direct");

    auto tunnel_mb = publish_and_run(site, 10, "/mb/{i}.bin", 1, "bench-mb");
    auto tunnel_cap = publish_and_run(site, 1, "/cap.bin", 1, "bench-cap");
    auto tunnel_ten = publish_and_run(site, 1, "/ten.bin", 1, "bench-ten");
    std::printf("throughput (MiB/s):\n");
    std::printf("  ten 1 MiB files   tunnel %8.1f  direct %8.1f\n", mib_per_second(tunnel_mb.timed),
                mib_per_second(direct_mb));
    std::printf("  one 8 MiB file    tunnel %8.1f  direct %8.1f\n", mib_per_second(tunnel_cap.timed),
                mib_per_second(direct_cap));
    std::printf("  one 10 MiB file   tunnel status %d (over the relay cap)\n",
                tunnel_ten.timed.statuses.empty() ? -1 : tunnel_ten.timed.statuses[0]);

    // 8 concurrent requests for a file at the cap.
    auto eight = publish_and_run(site, 8, "/cap.bin", 8, "bench-eight", true);
    std::printf("memory:\n");
    std::printf("  8 concurrent 8 MiB requests: peak growth %.0f KiB, %.0f KiB per request\n",
                eight.rss_peak_kib - eight.rss_before_kib, (eight.rss_peak_kib - eight.rss_before_kib) / 8);
  }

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
    std::this_thread::sleep_for(200ms);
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
    auto server = tunnel::start_local_app_server(tunnel::publisher_runtime(), site.dir.path(), 0);
    if (!server) return 1;
    std::this_thread::sleep_for(100ms);
    const double before = rss_anon_kib();
    PeakSampler sampler;
    const auto start = SteadyClock::now();
    const auto [status, bytes] = DirectClient(server->port()).get("/huge.bin");
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double peak = sampler.stop();
    std::printf("  1 GiB file streamed (status %d, %llu bytes, %.0f MiB/s): RssAnon before %.0f KiB, peak %.0f KiB "
                "(+%.0f KiB)\n",
                status, static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / kMiB / seconds, before,
                peak, peak - before);
    server->shutdown();
  }
  return 0;
}
