#pragma once
// Telling the service manager that the daemon is ready and alive, by systemd's notify protocol:
// one datagram per message ("READY=1", "WATCHDOG=1", "STATUS=...", lines joined by "\n") to the
// Unix socket NOTIFY_SOCKET names ("@name" stands for the abstract name "\0name").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::foundation {

class ServiceNotifier {
 public:
  // Sends nothing.
  ServiceNotifier() = default;
  ServiceNotifier(std::string socket_name, std::optional<std::chrono::microseconds> watchdog);

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (the watchdog only when that names this
  // process or is not set), which it then removes from the environment so that no child speaks for
  // the daemon. Call it before any thread starts.
  static ServiceNotifier take_from_environment();

  bool enabled() const { return !socket_name_.empty(); }
  // How often the service manager wants WATCHDOG=1 at the least; none without a watchdog.
  const std::optional<std::chrono::microseconds>& watchdog() const { return watchdog_; }

  // One datagram, not waited for when the socket's queue is full; false when it was not sent. A
  // failure is logged once per change of its errno.
  bool send(std::string_view message) const;

 private:
  std::string socket_name_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace velk::daemon::foundation
