// The file bridge's pass in this process against the fake cloud on loopback, each figure beside the
// machine's own limit for the same work, measured in the same iterations: every iteration runs the
// limit once, then one timed pass, so load from elsewhere on the machine falls on both alike. The
// fake cloud runs in a child process, so neither its CPU time nor its copies of the bodies count.
// A limit moves what the pass moves: the file's 67 MiB of Base64, not its 50 MiB.
//   BM_DownloadThroughBridge  a 50 MiB download_file, claim to completion received; its limit is
//                             curl's own timing of its GET of the file's Base64 from nginx on
//                             loopback (request sent to last byte); of_curl_run sets the pass
//                             beside curl's whole run instead (program start and connection too)
//   BM_UploadThroughBridge    a 50 MiB upload_file of new content on every pass (three contents in
//                             turn, so the target never already holds what comes), claim to
//                             completion received; its limit is a receive of the same Base64 over
//                             loopback into new memory, and as many bytes as the file holds written
//                             to a new file, flushed (fsync) and renamed over the target
//   Each prints its rate (bytes_per_second), the limit's (limit_MiB_s, per MiB of the file), the
//   rate as a share of the limit (of_limit), this process's page faults per MiB moved
//   (faults_per_MiB) and the largest growth of its peak RSS in one pass (peak_growth_MiB).
//   BM_DownloadWork           the download operation alone (complete_claimed_file_operation)
//   BM_UploadWork             the upload operation alone, new content each time, from a claim
//                             whose Base64 is already in memory
//   BM_IdlePass               CPU time of a pass that finds nothing (identity load, claim, 204)
//   BM_IdleShellPass          the same for the shell bridge's pass, with no session open
//   BM_BareSignedClaim        one signed claim request, as cloud_request_bench sends it
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/bridges/file_bridge.h"
#include "daemon/bridges/shell_bridge.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/large_allocations.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/nginx_server.h"
#include "testing/peak_memory.h"
#include "testing/temp_dir.h"

namespace {

using velk::testing::reset_peak;
using velk::testing::status_kib;

namespace fs = std::filesystem;
using velk::daemon::foundation::RuntimeDaemonConfig;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 50 * 1024 * 1024;
constexpr double kFileMiB = 50.0;
constexpr int kUploadContents = 3;
const std::string kCredential = "cred-file-bridge-bench";
const std::string kUploadClaimRoute = "POST /api/v1/devices/dev-upload/files/operations/claim-next";

struct Setup {
  velk::testing::TempDir dir{"velk-file-bench"};
  fs::path big_file;
  // The Base64 texts of the upload contents the cloud hands out, in the same turn, for the write
  // limit.
  std::vector<std::string> upload_texts;
  std::uint16_t port = 0;
  pid_t cloud_pid = -1;
  int command_fd = -1;  // to the cloud: a byte turns the upload answer to the next content; EOF ends it
  int ack_fd = -1;      // from the cloud: a byte once it has turned
  std::unique_ptr<velk::testing::NginxServer> nginx;
};

Setup& setup() {
  static Setup s;
  return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string random_bytes(std::uint64_t seed) {
  std::string bytes(kFileBytes, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The bytes in memory backed as the daemon backs a transfer's body. Copying from 4 KiB pages costs
// a sender several times more on a virtual machine; the fake cloud's answers and the write
// limit's sender are given the same room, so that neither the cloud's side nor the limit's pays
// for it.
std::string in_huge_pages(const std::string& bytes) {
  std::string room;
  velk::daemon::foundation::reserve_transfer_room(room, bytes.size());
  room.append(bytes);
  return room;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

RuntimeDaemonConfig config_for(const std::string& device_id) {
  auto& s = setup();
  RuntimeDaemonConfig config;
  config.state_path = s.dir / "bootstrap-state.json";
  velk::daemon::foundation::CloudSyncConfig cloud;
  cloud.api_base_url = "http://127.0.0.1:" + std::to_string(s.port);
  cloud.prototype_access_key = "bench";
  cloud.bridge_state_path = s.dir / ("state-" + device_id + ".json");
  cloud.request_timeout = std::chrono::seconds(120);
  config.cloud = cloud;
  velk::daemon::cloud::CloudBridgeState state;
  state.device_id = device_id;
  state.device_credential = kCredential;
  if (!velk::daemon::cloud::save_cloud_bridge_state(cloud.bridge_state_path, state)) std::abort();
  return config;
}

void run_pass(benchmark::State& state, const RuntimeDaemonConfig& config) {
  if (auto pass = velk::daemon::bridges::tick_cloud_file_bridge(config); !pass) {
    state.SkipWithError(pass.error().to_string().c_str());
  }
}

// The upload contents, as the cloud hands them out in turn.
std::string upload_content(int turn) { return random_bytes(100 + static_cast<std::uint64_t>(turn)); }

// A bridge figure and its limit over the same iterations.
class Beside {
 public:
  explicit Beside(std::string other_name = {}) : other_name_(std::move(other_name)) {}

  // One timed pass; the iteration's time is the pass's.
  void pass(benchmark::State& state, const RuntimeDaemonConfig& config) {
    reset_peak();
    const long rss_kib = status_kib("VmRSS:");
    const long faults = minor_faults();
    const auto start = Clock::now();
    run_pass(state, config);
    const double seconds = seconds_since(start);
    faults_ += minor_faults() - faults;
    peak_growth_mib_ = std::max(peak_growth_mib_, static_cast<double>(status_kib("VmHWM:") - rss_kib) / 1024.0);
    bridge_seconds_ += seconds;
    state.SetIterationTime(seconds);
  }
  void limit(double seconds) { limit_seconds_ += seconds; }
  // A second yardstick, printed as `name`: the pass's rate as a share of it.
  void other_limit(double seconds) { other_limit_seconds_ += seconds; }

  void report(benchmark::State& state) const {
    const auto passes = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["limit_MiB_s"] = passes * kFileMiB / limit_seconds_;
    state.counters["of_limit"] = limit_seconds_ / bridge_seconds_;
    if (other_limit_seconds_ > 0) state.counters[other_name_] = other_limit_seconds_ / bridge_seconds_;
    state.counters["faults_per_MiB"] = static_cast<double>(faults_) / (passes * kFileMiB);
    state.counters["peak_growth_MiB"] = peak_growth_mib_;
  }

 private:
  double bridge_seconds_ = 0;
  double limit_seconds_ = 0;
  double other_limit_seconds_ = 0;
  long faults_ = 0;
  double peak_growth_mib_ = 0;
  std::string other_name_;
};

// The GET limit: curl fetches the file's Base64 from nginx, the bytes the pass posts. Its own
// timing of the transfer (from the request about to go out to the last byte) is the limit; `run`
// gets the whole run of the program, its start and the connection included.
double curl_get_seconds(benchmark::State& state, double& run_seconds) {
  velk::daemon::foundation::ChildRequest request;
  request.program = "curl";
  request.args = {"-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total} %{time_pretransfer}",
                  "http://127.0.0.1:" + std::to_string(setup().nginx->port()) + "/big.b64"};
  request.time_limit = std::chrono::seconds(60);
  const auto start = Clock::now();
  auto run = velk::daemon::foundation::run_child(request);
  run_seconds += seconds_since(start);
  std::size_t size = 0;
  double total = 0;
  double pretransfer = 0;
  if (run) std::istringstream(run->stdout_bytes) >> size >> total >> pretransfer;
  if (!run || !run->status.success() || size != velk::daemon::foundation::base64_encoded_length(kFileBytes) ||
      total <= pretransfer) {
    state.SkipWithError("curl GET from nginx failed");
    return 1;
  }
  return total - pretransfer;
}

// The write limit: the Base64 text the pass receives, sent over loopback and received into new
// memory, as the pass gets its answer; then as many bytes as the decoded file holds written to a
// new file, flushed and renamed over the target, as the pass writes an upload. Decoding is the
// pass's own work and left out.
class WriteLimit {
 public:
  explicit WriteLimit(fs::path target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    address_ = address;
  }
  ~WriteLimit() { ::close(listener_); }

  double seconds(const std::string& text) {
    const auto start = Clock::now();
    std::thread sender([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0) {
        for (std::size_t sent = 0; sent < text.size();) {
          const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    });
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string received;
    velk::daemon::foundation::reserve_transfer_room(received, text.size());
    // Read straight into the new room, which is touched first by the reads, as the pass's is.
    received.resize_and_overwrite(text.size(), [&](char* room, std::size_t) {
      std::size_t have = 0;
      for (;;) {
        const ssize_t n = ::read(connection, room + have, text.size() - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      return have;
    });
    if (received.size() != text.size()) std::abort();
    const fs::path temp = target_.parent_path() / (".limit-" + std::to_string(++files_));
    const int file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (std::size_t written = 0; written < kFileBytes;) {
      const ssize_t w = ::write(file, received.data() + written, kFileBytes - written);
      if (w <= 0) std::abort();
      written += static_cast<std::size_t>(w);
    }
    if (::fsync(file) != 0) std::abort();
    ::close(file);
    if (::rename(temp.c_str(), target_.c_str()) != 0) std::abort();
    ::close(connection);
    received = {};
    const double seconds = seconds_since(start);
    sender.join();
    return seconds;
  }

 private:
  fs::path target_;
  int listener_ = -1;
  sockaddr_in address_{};
  int files_ = 0;
};

// Turns the cloud's upload answer to its next content, and waits until it has.
void next_upload_content() {
  const char command = 'n';
  char ack = 0;
  if (::write(setup().command_fd, &command, 1) != 1 || ::read(setup().ack_fd, &ack, 1) != 1) std::abort();
}

void BM_DownloadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-download");
  run_pass(state, config);  // warm: file cached, connections and libraries initialised
  Beside beside("of_curl_run");
  for (auto _ : state) {
    double run = 0;
    beside.limit(curl_get_seconds(state, run));
    beside.other_limit(run);
    beside.pass(state, config);
  }
  beside.report(state);
}
BENCHMARK(BM_DownloadThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_UploadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-upload");
  WriteLimit write_limit(setup().dir / "uploads" / "limit.bin");
  next_upload_content();
  run_pass(state, config);  // warm
  Beside beside;
  std::size_t turn = 0;
  for (auto _ : state) {
    beside.limit(write_limit.seconds(setup().upload_texts[turn++ % setup().upload_texts.size()]));
    next_upload_content();
    beside.pass(state, config);
  }
  beside.report(state);
}
BENCHMARK(BM_UploadThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

velk::daemon::bridges::ClaimDeviceFileOperationResponse work_claim(std::string operation) {
  velk::daemon::bridges::ClaimDeviceFileOperationResponse claim;
  claim.operation_id = "op-work";
  claim.operation = std::move(operation);
  claim.mode = "full";
  return claim;
}

void BM_DownloadWork(benchmark::State& state) {
  auto claim = work_claim("download_file");
  claim.path = setup().big_file.string();
  for (auto _ : state) {
    auto done = velk::daemon::bridges::complete_claimed_file_operation(claim);
    if (!done.succeeded) state.SkipWithError(done.json.c_str());
    benchmark::DoNotOptimize(done.json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadWork)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_UploadWork(benchmark::State& state) {
  const std::array<std::string, 2> texts{velk::daemon::foundation::base64_encode(random_bytes(21)),
                                         velk::daemon::foundation::base64_encode(random_bytes(22))};
  auto claim = work_claim("upload_file");
  claim.path = (setup().dir / "uploads").string();
  claim.file_name = "work.bin";
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto next = claim;
    next.contents_base64 = texts[turn++ % texts.size()];
    state.ResumeTiming();
    auto done = velk::daemon::bridges::complete_claimed_file_operation(std::move(next));
    if (!done.succeeded) state.SkipWithError(done.json.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_UploadWork)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_IdlePass(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  for (auto _ : state) run_pass(state, config);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_IdleShellPass(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  velk::daemon::bridges::ShellBridgeSessions table([](std::function<void()>) { std::abort(); });  // no session
  for (auto _ : state) {
    if (auto pass = velk::daemon::bridges::tick_cloud_shell_bridge(config, table); !pass) {
      state.SkipWithError(pass.error().to_string().c_str());
    }
  }
}
BENCHMARK(BM_IdleShellPass)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_BareSignedClaim(benchmark::State& state) {
  const auto config = config_for("dev-idle");
  const std::string path = "/api/v1/devices/dev-idle/files/operations/claim-next";
  const auto body = velk::common::json::Value::object();
  for (auto _ : state) {
    auto result = velk::daemon::cloud::signed_request_json_or_none<velk::common::json::Value>(*config.cloud, "POST",
                                                                                             path, body, kCredential);
    if (!result) state.SkipWithError(result.error().message.c_str());
  }
}
BENCHMARK(BM_BareSignedClaim)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The fake cloud, in a child forked before this process starts any thread. It answers the
// download device's claims with the same operation every time and the upload device's with one of
// three contents, the next one on each command; it drops what it records now and then so that the
// bodies it receives do not pile up.
void start_cloud(Setup& s) {
  s.dir.write("bootstrap-state.json",
              R"({"version": 1, "device": {"hostname": "bench", "hardware_model": "b", "serial_number": "B",)"
              R"( "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},)"
              R"( "setup_complete": true, "created_at_unix": 1, "updated_at_unix": 2})");
  s.big_file = s.dir / "big.bin";
  {
    const std::string big = random_bytes(7);
    velk::testing::write_file(s.big_file, big);
    velk::testing::write_file(s.dir / "big.b64", velk::daemon::foundation::base64_encode(big));
  }
  fs::create_directories(s.dir / "uploads");

  int port_pipe[2];
  int command_pipe[2];
  int ack_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(command_pipe) != 0 || ::pipe(ack_pipe) != 0) std::abort();
  s.cloud_pid = ::fork();
  if (s.cloud_pid == 0) {
    ::close(port_pipe[0]);
    ::close(command_pipe[1]);
    ::close(ack_pipe[0]);
    velk::testing::FakeCloud cloud;
    cloud.add_credential(kCredential);
    // Its own check of each signature (a hash of every body) and its keeping of the 67 MiB that a
    // download posts are the cloud's work, not the pass's.
    cloud.set_verify_signatures(false);
    cloud.keep_request_bodies_up_to(64 * 1024);
    velk::testing::FakeFileOperation download;
    download.operation = "download_file";
    download.mode = "full";
    download.path = s.big_file.string();
    cloud.set_default("POST /api/v1/devices/dev-download/files/operations/claim-next",
                      velk::testing::FakeCloudResponse::json(200, velk::testing::file_operation_json(download)));
    std::vector<std::shared_ptr<const velk::testing::FakeCloudResponse>> uploads;
    for (int i = 0; i < kUploadContents; ++i) {
      velk::testing::FakeFileOperation upload;
      upload.operation = "upload_file";
      upload.mode = "full";
      upload.path = (s.dir / "uploads").string();
      upload.file_name = "up.bin";
      upload.contents_base64 = velk::daemon::foundation::base64_encode(upload_content(i));
      uploads.push_back(std::make_shared<const velk::testing::FakeCloudResponse>(
          velk::testing::FakeCloudResponse::json(200, in_huge_pages(velk::testing::file_operation_json(upload)))));
    }
    const std::uint16_t port = cloud.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    std::size_t turn = 0;
    char command;
    for (;;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(command_pipe[0], &readable);
      timeval wait{0, 200'000};
      if (::select(command_pipe[0] + 1, &readable, nullptr, nullptr, &wait) > 0) {
        if (::read(command_pipe[0], &command, 1) <= 0) break;
        cloud.set_default(kUploadClaimRoute, uploads[turn++ % uploads.size()]);
        if (::write(ack_pipe[1], &command, 1) != 1) break;
      }
      cloud.clear_requests();
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(command_pipe[0]);
  ::close(ack_pipe[1]);
  // Made after the fork: the cloud has copies of its own. Held as the daemon holds a body.
  for (int i = 0; i < kUploadContents; ++i) {
    s.upload_texts.push_back(in_huge_pages(velk::daemon::foundation::base64_encode(upload_content(i))));
  }
  if (::read(port_pipe[0], &s.port, sizeof s.port) != sizeof s.port) std::abort();
  ::close(port_pipe[0]);
  s.command_fd = command_pipe[1];
  s.ack_fd = ack_pipe[0];
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon's main sets it.
  velk::daemon::foundation::map_large_allocations();
  auto& s = setup();
  start_cloud(s);
  s.nginx = std::make_unique<velk::testing::NginxServer>(s.dir.path());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  s.nginx.reset();
  ::close(s.command_fd);
  ::waitpid(s.cloud_pid, nullptr, 0);
  return 0;
}
