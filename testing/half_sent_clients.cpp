#include "testing/half_sent_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "testing/raw_socket.h"

namespace velk::testing {

HalfSentClients::HalfSentClients(std::uint16_t port, std::size_t count, std::string_view partial) {
  fds_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) continue;
    ++opened_;
    if (!send_all(fd, partial)) {
      ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
}

HalfSentClients::~HalfSentClients() { close_all(); }

std::size_t HalfSentClients::still_open() {
  std::vector<int> open;
  open.reserve(fds_.size());
  for (const int fd : fds_) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    bool ended = false;
    if (::poll(&p, 1, 0) > 0) {
      // Whatever the server sent before it ended is read away to reach the end of the stream.
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
    }
    if (ended) {
      ::close(fd);
    } else {
      open.push_back(fd);
    }
  }
  fds_.swap(open);
  return fds_.size();
}

std::vector<std::uint16_t> HalfSentClients::ports() const {
  std::vector<std::uint16_t> ports;
  for (const int fd : fds_) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) ports.push_back(ntohs(local.sin_port));
  }
  return ports;
}

void HalfSentClients::close_all() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
}

DescriptorCount process_descriptors(pid_t pid) {
  DescriptorCount count;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count.total;
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++count.sockets;
    ec.clear();
  }
  return count;
}

}  // namespace velk::testing
