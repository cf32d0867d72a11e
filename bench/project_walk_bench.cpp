// A static 1 KiB GET from the local app server over one keep-alive connection, with the project
// folder found the daemon's way on every request (from "/" through an agent home 11 folders deep,
// then ".velk_data/Projects/demo") against the folder opened by its path:
//   BM_StaticGet/daemon_walk     the daemon's walk (reopen_project_folder)
//   BM_StaticGet/opened_by_path  the folder opened by its path (served_folder_at)
//
//   build-bench/bench/project_walk_bench
// Or N GETs without the benchmark harness, for counting the system calls they make:
//   strace -c -f build-bench/bench/project_walk_bench --gets 10000 daemon_walk
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "daemon/apps/application_folders.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"
#include "tunnel/local_app_server.h"
#include "tunnel/tunnel_runtime.h"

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

// One keep-alive connection; each call one GET of "/app.js" read whole.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(testing::connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool get() {
    static constexpr std::string_view kRequest = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!testing::send_all(fd_, kRequest) || !testing::recv_until(fd_, buffer_, "\r\n\r\n")) return false;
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

}  // namespace

int main(int argc, char** argv) {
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
