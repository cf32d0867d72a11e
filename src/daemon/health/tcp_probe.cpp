#include "daemon/health/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/device_error.h"
#include "daemon/foundation/clock.h"

namespace velk::daemon::health {
namespace {

using foundation::WaitClock;

struct Endpoint {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or "v6-literal:port" split at the last colon, as the resolver of
// socket addresses does.
std::expected<Endpoint, std::string> split_target(const std::string& target) {
  std::string host;
  std::string port;
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find("]:");
    if (close == std::string::npos) return std::unexpected(std::string("invalid socket address"));
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size())
    return std::unexpected(std::string("invalid port value"));
  return Endpoint{std::move(host), std::move(port)};
}

struct AddressList {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

std::expected<AddressList, std::string> resolve_now(const Endpoint& endpoint, int flags = 0) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &result);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? common::os_error_text(errno) : std::string(::gai_strerror(rc));
    return std::unexpected("failed to lookup address information: " + text);
  }
  AddressList list;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    list.addresses.push_back(storage);
    list.lengths.push_back(entry->ai_addrlen);
  }
  ::freeaddrinfo(result);
  if (list.addresses.empty()) return std::unexpected(std::string("could not resolve to any addresses"));
  return list;
}

// The system resolver cannot be interrupted, so it runs on its own thread and is abandoned when
// the deadline passes first.
std::optional<std::expected<AddressList, std::string>> resolve_until(const Endpoint& endpoint,
                                                                     WaitClock::time_point deadline) {
  // An address written out is taken as it is: no lookup, so no thread to wait on.
  if (auto literal = resolve_now(endpoint, AI_NUMERICHOST | AI_NUMERICSERV)) return literal;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<AddressList, std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, endpoint] {
      auto result = resolve_now(endpoint);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had (a task limit): this probe fails, and the next one tries again.
    return std::unexpected(std::string("failed to lookup address information: no thread for the lookup: ") +
                           error.what());
  }
  std::unique_lock lock(shared->mutex);
  shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
  return std::move(shared->result);
}

enum class ConnectOutcome { Connected, Failed, TimedOut };

ConnectOutcome connect_until(const sockaddr_storage& address, socklen_t length, WaitClock::time_point deadline,
                             std::string& error_text) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_text = common::os_error_text(errno);
    return ConnectOutcome::Failed;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  if (rc == 0) {
    ::close(fd);
    return ConnectOutcome::Connected;
  }
  if (errno != EINPROGRESS) {
    error_text = common::os_error_text(errno);
    ::close(fd);
    return ConnectOutcome::Failed;
  }
  for (;;) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
    if (remaining.count() <= 0) {
      ::close(fd);
      return ConnectOutcome::TimedOut;
    }
    pollfd waiting{fd, POLLOUT, 0};
    rc = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(remaining.count(), 60000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    int socket_error = 0;
    socklen_t size = sizeof socket_error;
    if (rc < 0) socket_error = errno;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &size) != 0) socket_error = errno;
    ::close(fd);
    if (socket_error == 0) return ConnectOutcome::Connected;
    error_text = common::os_error_text(socket_error);
    return ConnectOutcome::Failed;
  }
}

}  // namespace

NetworkReachability probe_tcp_target(const std::string& target, std::chrono::seconds timeout) {
  const std::chrono::seconds limit = std::max(timeout, std::chrono::seconds(1));
  const std::string timed_out = "TCP connect timed out after " + std::to_string(limit.count()) + "s.";
  const WaitClock::time_point deadline = WaitClock::now() + limit;

  auto endpoint = split_target(target);
  if (!endpoint) return {false, "TCP connect failed: " + endpoint.error()};
  auto resolved = resolve_until(*endpoint, deadline);
  if (!resolved) return {false, timed_out};
  if (!*resolved) return {false, "TCP connect failed: " + resolved->error()};

  const AddressList& list = **resolved;
  std::string last_error;
  for (std::size_t i = 0; i < list.addresses.size(); ++i) {
    switch (connect_until(list.addresses[i], list.lengths[i], deadline, last_error)) {
      case ConnectOutcome::Connected: return {true, "TCP connect succeeded."};
      case ConnectOutcome::TimedOut: return {false, timed_out};
      case ConnectOutcome::Failed: break;
    }
  }
  return {false, "TCP connect failed: " + last_error};
}

}  // namespace velk::daemon::health
