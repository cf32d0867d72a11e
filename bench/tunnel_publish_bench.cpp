// The publisher end to end: a fixture folder published through the fake broker, which runs as a
// program of its own (`fake-broker`) so that the RssAnon of this process is the tunnel side's
// alone. Side by side in one run, each path against the same local server and its own broker:
//   - direct: GETs on one keep-alive connection straight to the local server;
//   - reference: the minimal relay of reference_relay.h, one request at a time on one thread;
//   - tunnel: the published application, as the daemon runs it.
// Measured: 2,000 sequential GETs of a 1 KiB file (p50, p99, and what each relay adds to direct;
// relays are timed by the broker from the "http.request" frame sent to the "http.response"
// received); ten 1 MiB files and three files at the relay cap in sequence (MiB/s); a 10 MiB file
// through the tunnel, answered 502; memory per in-flight request (8 concurrent requests at the
// cap, 100 small requests held by the raw peer) and the peak while the local server streams a
// 1 GiB file.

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
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_relay.h"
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

  const std::string& url() const { return url_; }
  void stop() { process_.stop(); }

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

// The same load through the reference relay against its own broker and the given local server.
Timed reference_run(std::uint16_t port, std::size_t requests, const std::string& path) {
  Broker broker(requests, path, 1);
  velk::bench::ReferenceRelay relay({broker.url(), "bench-device", "bench-reference", kCredential, port});
  broker.go();
  auto timed = broker.results();
  broker.stop();  // the relay ends with its connection
  return timed;
}

void print_latency_row(const char* name, const Timed& timed, const Timed& direct) {
  const double p50 = percentile(timed.micros, 0.50), p99 = percentile(timed.micros, 0.99);
  std::printf("  %-10s p50 %8.1f  p99 %8.1f", name, p50, p99);
  if (&timed != &direct) {
    std::printf("  added p50 %8.1f  p99 %8.1f", p50 - percentile(direct.micros, 0.50),
                p99 - percentile(direct.micros, 0.99));
  }
  std::printf("\n");
}

}  // namespace

int main() {
  velk::daemon::foundation::log::set_filter("warn");
  Fixture site;
  std::printf("tunnel publisher benchmark (RssAnon of this process; the broker runs apart)\n");

  // VELK_BENCH_PART picks one load for profiling: "mb" (ten 1 MiB files) or "small" (2,000 GETs of
  // 1 KiB) through the tunnel, or "mb-ref" and "small-ref" through the reference relay.
  if (const char* part = std::getenv("VELK_BENCH_PART"); part != nullptr) {
    const std::string_view which(part);
    const bool reference = which.ends_with("-ref");
    const bool small = which.starts_with("small");
    const std::size_t requests = small ? 2000 : 10;
    const std::string path = small ? "/small.bin" : "/mb/{i}.bin";
    auto server = tunnel::start_local_app_server(tunnel::publisher_runtime(), site.dir.path(), 0);
    if (!server) return 1;
    for (int i = 0; i < 5; ++i) {
      const auto timed = reference ? reference_run(server->port(), requests, path)
                                   : publish_and_run(site, requests, path, 1, "bench-part").timed;
      std::printf("%s through the %s: %.1f MiB/s, p50 %.1f us\n", part, reference ? "reference" : "tunnel",
                  mib_per_second(timed), percentile(timed.micros, 0.5));
    }
    return 0;
  }

  // One local server for the direct GETs and the reference relay; each publish has its own.
  auto server = tunnel::start_local_app_server(tunnel::publisher_runtime(), site.dir.path(), 0);
  if (!server) return 1;
  const std::uint16_t port = server->port();

  {
    const auto direct = direct_run(port, 2000, "/small.bin");
    const auto reference = reference_run(port, 2000, "/small.bin");
    const auto tunnel = publish_and_run(site, 2000, "/small.bin", 1, "bench-latency").timed;
    std::printf("latency, 2000 sequential GETs of 1 KiB (us):\n");
    print_latency_row("direct", direct, direct);
    print_latency_row("reference", reference, direct);
    print_latency_row("tunnel", tunnel, direct);
    const double d50 = percentile(direct.micros, 0.50);
    std::printf("  tunnel's added p50 / reference's: %.2f\n",
                (percentile(tunnel.micros, 0.50) - d50) / (percentile(reference.micros, 0.50) - d50));
    std::size_t stalls = 0;
    for (const double us : tunnel.micros) stalls += us >= 35'000 ? 1 : 0;
    std::printf("  tunnel requests at 35 ms or more (delayed-ACK stalls): %zu\n", stalls);
  }

  {
    const auto direct_mb = direct_run(port, 10, "/mb/{i}.bin");
    const auto direct_cap = direct_run(port, 3, "/cap.bin");
    const auto reference_mb = reference_run(port, 10, "/mb/{i}.bin");
    const auto reference_cap = reference_run(port, 3, "/cap.bin");
    const auto tunnel_mb = publish_and_run(site, 10, "/mb/{i}.bin", 1, "bench-mb").timed;
    const auto tunnel_cap = publish_and_run(site, 3, "/cap.bin", 1, "bench-cap").timed;
    std::printf("throughput (MiB/s):     ten 1 MiB files  three 8 MiB files\n");
    std::printf("  direct               %8.1f         %8.1f\n", mib_per_second(direct_mb), mib_per_second(direct_cap));
    std::printf("  reference            %8.1f         %8.1f\n", mib_per_second(reference_mb),
                mib_per_second(reference_cap));
    std::printf("  tunnel               %8.1f         %8.1f\n", mib_per_second(tunnel_mb), mib_per_second(tunnel_cap));
    std::printf("  tunnel / reference   %8.2f         %8.2f\n", mib_per_second(tunnel_mb) / mib_per_second(reference_mb),
                mib_per_second(tunnel_cap) / mib_per_second(reference_cap));
    auto tunnel_ten = publish_and_run(site, 1, "/ten.bin", 1, "bench-ten").timed;
    std::printf("  one 10 MiB file through the tunnel: status %d (over the relay cap)\n",
                tunnel_ten.statuses.empty() ? -1 : tunnel_ten.statuses[0]);
  }

  {
    auto eight = publish_and_run(site, 8, "/cap.bin", 8, "bench-eight", true);
    std::printf("memory:\n");
    std::printf("  8 concurrent 8 MiB requests: peak growth %.0f KiB, %.0f KiB per request\n",
                eight.rss_peak_kib - eight.rss_before_kib, (eight.rss_peak_kib - eight.rss_before_kib) / 8);
  }
  server->shutdown();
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
