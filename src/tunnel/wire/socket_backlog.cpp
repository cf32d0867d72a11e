#include "tunnel/wire/socket_backlog.h"

// The kernel's own tcp_info: glibc's lacks the later fields (tcpi_notsent_bytes).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "common/device_error.h"
#include "daemon/foundation/log.h"

namespace velk::tunnel {

namespace {

// What a kernel that does not know a socket option or an ioctl, or a sandbox that refuses it,
// answers; none of them is a failure of a call it knows on an open socket.
bool refused(int error) {
  return error == ENOPROTOOPT || error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
         error == ENOSYS;
}

std::atomic<bool> g_outq_nsd_refused{false};
std::atomic<bool> g_tcp_info_refused{false};

}  // namespace

std::expected<UnsentLimit, int> limit_unsent(int fd, std::size_t bytes) {
  const int mark = static_cast<int>(bytes);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) == 0) return UnsentLimit::Kernel;
  const int error = errno;
  // A closed descriptor answers EBADF, a socket that is no TCP one ENOTSOCK or EOPNOTSUPP.
  if (error == EBADF || error == ENOTSOCK) return std::unexpected(error);
  if (refused(error)) return UnsentLimit::Refused;
  return std::unexpected(error);
}

void limit_local_unsent(int fd) {
  static std::atomic<bool> said{false};
  const auto set = limit_unsent(fd, kUnsentLowWater);
  if (set || said.exchange(true)) return;
  daemon::foundation::log::event(daemon::foundation::log::Level::Warn, "velk_tunnel::local_server",
                                 "cannot limit a local connection's unsent bytes",
                                 {{"error", common::os_error_text(set.error())}});
}

std::optional<std::size_t> unsent_bytes(int fd) {
  if (!g_outq_nsd_refused.load(std::memory_order_relaxed)) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0) return static_cast<std::size_t>(unsent < 0 ? 0 : unsent);
    if (!refused(errno)) return std::nullopt;
    g_outq_nsd_refused.store(true, std::memory_order_relaxed);
  }
  if (!g_tcp_info_refused.load(std::memory_order_relaxed)) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
      // A kernel before the field fills less of the record.
      if (size >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
        return static_cast<std::size_t>(info.tcpi_notsent_bytes);
      }
      g_tcp_info_refused.store(true, std::memory_order_relaxed);
    } else if (!refused(errno)) {
      return std::nullopt;
    } else {
      g_tcp_info_refused.store(true, std::memory_order_relaxed);
    }
  }
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return std::nullopt;
  return static_cast<std::size_t>(unacknowledged < 0 ? 0 : unacknowledged);
}

}  // namespace velk::tunnel
