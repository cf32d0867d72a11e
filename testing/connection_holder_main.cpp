// connection-holder: a local account holding a server's connections idle, as many as it can.
//   connection-holder [--unprivileged] PORT:COUNT...
// Opens COUNT connections to each 127.0.0.1:PORT and sends nothing on them; each one the server
// ends is opened again at once. Prints "holding" once all are opened the first time, and
// "ended by PORT" the first time that port's server ends one, then goes on until SIGINT or SIGTERM. --unprivileged: as root, first drops to the account of
// testing/unprivileged_child.h.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/raw_socket.h"
#include "testing/unprivileged_child.h"

namespace {

struct Held {
  std::uint16_t port;
  int fd;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<Held> held;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--unprivileged") {
      const unsigned id = velk::testing::kUnprivilegedId;
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)) {
        std::cerr << "connection-holder: cannot drop rights: " << std::strerror(errno) << "\n";
        return 1;
      }
      continue;
    }
    const auto colon = arg.find(':');
    if (colon == std::string_view::npos) {
      std::cerr << "usage: connection-holder [--unprivileged] PORT:COUNT...\n";
      return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(std::string(arg.substr(0, colon))));
    const auto count = std::stoul(std::string(arg.substr(colon + 1)));
    for (unsigned long n = 0; n < count; ++n) held.push_back({port, -1});
  }
  const auto open_missing = [&held] {
    for (auto& h : held) {
      if (h.fd < 0) h.fd = velk::testing::connect_loopback(h.port);
    }
  };
  open_missing();
  std::cout << "holding" << std::endl;
  std::vector<std::uint16_t> ended_by;
  for (;;) {
    const timespec now{0, 0};
    if (::sigtimedwait(&stop, nullptr, &now) >= 0) break;
    std::vector<pollfd> watched;
    for (const auto& h : held) watched.push_back({h.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
    ::poll(watched.data(), watched.size(), 20);
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].fd >= 0 && watched[i].revents == 0) continue;
      if (held[i].fd >= 0) ::close(held[i].fd);
      if (held[i].fd >= 0 && std::find(ended_by.begin(), ended_by.end(), held[i].port) == ended_by.end()) {
        ended_by.push_back(held[i].port);
        std::cout << "ended by " << held[i].port << std::endl;
      }
      held[i].fd = -1;
    }
    open_missing();
  }
  for (const auto& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
  return 0;
}
