// local-app-server: the tunnel's local static server of one project folder, as a program of its
// own, so a test can run it under another account in a fresh process (a forked copy of a test
// process with threads can deadlock on a lock some other thread held at the fork).
//   local-app-server PROJECT_DIR [--unprivileged]
// --unprivileged: as root, first drops to the account of testing/unprivileged_child.h.
// Prints "local app server listening on PORT", then serves until SIGINT or SIGTERM.

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "testing/stop_signals.h"
#include "testing/unprivileged_child.h"
#include "tunnel/local_app_server.h"
#include "tunnel/tunnel_runtime.h"

int main(int argc, char** argv) {
  const bool unprivileged = argc == 3 && std::string_view(argv[2]) == "--unprivileged";
  if (argc != 2 && !unprivileged) {
    std::cerr << "usage: local-app-server PROJECT_DIR [--unprivileged]\n";
    return 2;
  }
  const unsigned id = velk::testing::kUnprivilegedId;
  if (unprivileged && ::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)) {
    std::cerr << "local-app-server: cannot drop rights: " << std::strerror(errno) << "\n";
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
