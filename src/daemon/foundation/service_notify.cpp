#include "daemon/foundation/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/device_error.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"

namespace velk::daemon::foundation {

namespace {

std::optional<unsigned long long> number_in(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  const auto parsed = std::from_chars(text, end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_name, std::optional<std::chrono::microseconds> watchdog)
    : socket_name_(std::move(socket_name)), watchdog_(socket_name_.empty() ? std::nullopt : watchdog) {}

ServiceNotifier ServiceNotifier::take_from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::string name = socket != nullptr ? socket : "";
  std::optional<std::chrono::microseconds> watchdog;
  const auto usec = number_in(std::getenv("WATCHDOG_USEC"));
  const auto pid = number_in(std::getenv("WATCHDOG_PID"));
  const bool ours = !pid || *pid == static_cast<unsigned long long>(::getpid());
  if (usec && *usec > 0 && ours) watchdog = std::chrono::microseconds(*usec);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  // Only an absolute path or an abstract name is the protocol's.
  if (!name.starts_with('/') && !name.starts_with('@')) name.clear();
  return ServiceNotifier(std::move(name), watchdog);
}

bool ServiceNotifier::send(std::string_view message) const {
  if (!enabled()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int error = 0;
  if (socket_name_.size() >= sizeof(address.sun_path)) {
    error = ENAMETOOLONG;
  } else {
    std::memcpy(address.sun_path, socket_name_.data(), socket_name_.size());
    if (socket_name_.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size());
    FileDescriptor sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sender) {
      error = errno;
    } else if (::sendto(sender.get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length) < 0) {
      error = errno;
    }
  }
  const std::optional<std::string> fault =
      error == 0 ? std::nullopt : std::optional(common::os_error_text(error));
  if (fault_changed("service-notify:" + socket_name_, fault)) {
    if (fault) {
      log::warn("cannot notify the service manager", {{"socket", socket_name_}, {"error", *fault}});
    } else {
      log::info("notifying the service manager", {{"socket", socket_name_}});
    }
  }
  return error == 0;
}

}  // namespace velk::daemon::foundation
