// The file bridge's pass in this process against the fake cloud on loopback. The fake cloud runs
// in a child process, so neither its CPU time nor its copies of the bodies count here.
//   BM_DownloadThroughBridge  a 50 MiB download, claim to completion received (bytes/s)
//   BM_UploadThroughBridge    a 50 MiB upload, claim to completion received (bytes/s)
//   BM_ReadAndEncodeInMemory  the download's own work in memory: read the file, Base64 it (bytes/s)
//   BM_DecodeAndWriteInMemory the upload's own work in memory: decode the Base64, write the file as
//                             the bridge does (a temporary file flushed and renamed over it, or
//                             nothing when it already holds the bytes)
//   BM_ReadFileIntoMemory     the file read into memory alone (bytes/s)
//   BM_*PeakMemory            peak RSS growth of one 50 MiB download / upload pass (counters)
//   BM_IdlePass               CPU time of a pass that finds nothing (identity load, claim, 204)
//   BM_IdleShellPass          the same for the shell bridge's pass, with no session open
//   BM_BareSignedClaim        one signed claim request, as cloud_request_bench sends it
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/bridges/file_bridge.h"
#include "daemon/bridges/shell_bridge.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/base64.h"
#include "testing/peak_memory.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace {

using velk::testing::reset_peak;
using velk::testing::status_kib;

namespace fs = std::filesystem;
using velk::daemon::foundation::RuntimeDaemonConfig;

constexpr std::size_t kFileBytes = 50 * 1024 * 1024;
const std::string kCredential = "cred-file-bridge-bench";

struct Setup {
  velk::testing::TempDir dir{"velk-file-bench"};
  fs::path big_file;
  std::uint16_t port = 0;
  pid_t cloud_pid = -1;
  int keep_alive_fd = -1;  // the cloud runs until this pipe closes
};

Setup& setup() {
  static Setup s;
  return s;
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

void BM_DownloadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-download");
  for (auto _ : state) run_pass(state, config);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DownloadThroughBridge)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_UploadThroughBridge(benchmark::State& state) {
  const auto config = config_for("dev-upload");
  for (auto _ : state) run_pass(state, config);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_UploadThroughBridge)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(kFileBytes, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

void BM_ReadAndEncodeInMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::string bytes = read_whole(setup().big_file);
    std::string text;
    text.reserve(velk::daemon::foundation::base64_encoded_length(bytes.size()));
    velk::daemon::foundation::base64_encode_append(text, bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadAndEncodeInMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DecodeAndWriteInMemory(benchmark::State& state) {
  const std::string text = velk::daemon::foundation::base64_encode(read_whole(setup().big_file));
  const fs::path target = setup().dir / "uploads" / "in-memory.bin";
  for (auto _ : state) {
    auto bytes = velk::daemon::foundation::base64_decode(text);
    if (!bytes) state.SkipWithError("decode failed");
    if (bytes && !velk::daemon::foundation::write_file_atomically(target, *bytes, setup().dir / "uploads" / ".in-memory",
                                                                  0644)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DecodeAndWriteInMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadFileIntoMemory(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(setup().big_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(kFileBytes, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadFileIntoMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void peak_memory_of(benchmark::State& state, const std::string& device_id) {
  const auto config = config_for(device_id);
  run_pass(state, config);  // warm: files cached, connections and libraries initialised
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    run_pass(state, config);
    state.counters["peak_growth_MiB"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  }
}

void BM_DownloadPeakMemory(benchmark::State& state) { peak_memory_of(state, "dev-download"); }
BENCHMARK(BM_DownloadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UploadPeakMemory(benchmark::State& state) { peak_memory_of(state, "dev-upload"); }
BENCHMARK(BM_UploadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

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
// download and upload devices' claims with the same operation every time, and drops what it
// records now and then so that the bodies it receives do not pile up.
void start_cloud(Setup& s) {
  s.dir.write("bootstrap-state.json",
              R"({"version": 1, "device": {"hostname": "bench", "hardware_model": "b", "serial_number": "B",)"
              R"( "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},)"
              R"( "setup_complete": true, "created_at_unix": 1, "updated_at_unix": 2})");
  s.big_file = s.dir / "big.bin";
  std::string bytes(kFileBytes, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  velk::testing::write_file(s.big_file, bytes);
  fs::create_directories(s.dir / "uploads");

  int port_pipe[2];
  int alive_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(alive_pipe) != 0) std::abort();
  s.cloud_pid = ::fork();
  if (s.cloud_pid == 0) {
    ::close(port_pipe[0]);
    ::close(alive_pipe[1]);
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
    velk::testing::FakeFileOperation upload;
    upload.operation = "upload_file";
    upload.mode = "full";
    upload.path = (s.dir / "uploads").string();
    upload.file_name = "up.bin";
    upload.contents_base64 = velk::daemon::foundation::base64_encode(bytes);
    bytes.clear();
    bytes.shrink_to_fit();
    cloud.set_default("POST /api/v1/devices/dev-upload/files/operations/claim-next",
                      velk::testing::FakeCloudResponse::json(200, velk::testing::file_operation_json(upload)));
    const std::uint16_t port = cloud.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    char ignored;
    for (;;) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(alive_pipe[0], &readable);
      timeval wait{0, 200'000};
      if (::select(alive_pipe[0] + 1, &readable, nullptr, nullptr, &wait) > 0 && ::read(alive_pipe[0], &ignored, 1) <= 0) {
        break;
      }
      cloud.clear_requests();
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(alive_pipe[0]);
  if (::read(port_pipe[0], &s.port, sizeof s.port) != sizeof s.port) std::abort();
  ::close(port_pipe[0]);
  s.keep_alive_fd = alive_pipe[1];
}

}  // namespace

int main(int argc, char** argv) {
  auto& s = setup();
  start_cloud(s);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(s.keep_alive_fd);
  ::waitpid(s.cloud_pid, nullptr, 0);
  return 0;
}
