// local-app-server: the tunnel's local static server of one project folder, as a program of its
// own, so a test can run it under another account in a fresh process (a forked copy of a test
// process with threads can deadlock on a lock some other thread held at the fork).
//   local-app-server PROJECT_DIR [--unprivileged] [--refuse=ERRNO:CALL[,CALL...]]
// --unprivileged: as root, first drops to the account of testing/unprivileged_child.h.
// --refuse: every call named (statx, preadv2, pread, openat2, getrandom) fails with the errno
// number ERRNO, as under a kernel or a seccomp profile older than the call, or a failing disk.
// Prints "local app server listening on PORT", then serves until SIGINT or SIGTERM.

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "testing/refused_openat2.h"
#include "testing/stop_signals.h"
#include "testing/unprivileged_child.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/runtime/runtime.h"

namespace {

long call_number(std::string_view name) {
  if (name == "statx") return SYS_statx;
  if (name == "preadv2") return SYS_preadv2;
  if (name == "pread") return SYS_pread64;
  if (name == "openat2") return SYS_openat2;
  if (name == "getrandom") return SYS_getrandom;
  return -1;
}

// "ERRNO:CALL[,CALL...]": each call refused; false where the text or a filter fails.
bool refuse_calls(std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return false;
  const int error = std::atoi(std::string(spec.substr(0, colon)).c_str());
  if (error <= 0 || error > 4095) return false;
  for (std::string_view rest = spec.substr(colon + 1); !rest.empty();) {
    const auto comma = rest.find(',');
    const long number = call_number(rest.substr(0, comma));
    if (number < 0 || !velk::testing::refuse_syscall(number, error)) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool unprivileged = false;
  std::string_view refused;
  bool usage = argc < 2;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--unprivileged") {
      unprivileged = true;
    } else if (arg.starts_with("--refuse=")) {
      refused = arg.substr(9);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::cerr << "usage: local-app-server PROJECT_DIR [--unprivileged] [--refuse=ERRNO:CALL[,CALL...]]\n";
    return 2;
  }
  const unsigned id = velk::testing::kUnprivilegedId;
  if (unprivileged && ::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)) {
    std::cerr << "local-app-server: cannot drop rights: " << std::strerror(errno) << "\n";
    return 1;
  }

  if (!refused.empty() && !refuse_calls(refused)) {
    std::cerr << "local-app-server: cannot refuse " << refused << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  velk::testing::StopSignals stop;  // before the server threads start

  velk::tunnel::TunnelRuntime runtime{1, "velk-tunnel-test"};
  auto server = velk::tunnel::start_local_app_server(runtime, argv[1], 0);
  if (!server) {
    std::cerr << "local-app-server: " << server.error().to_string() << "\n";
    return 1;
  }
  std::cout << "local app server listening on " << server->port() << std::endl;
  stop.wait();
  server->shutdown();
  return 0;
}
