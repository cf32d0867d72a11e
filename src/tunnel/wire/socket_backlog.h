#pragma once
// What a TCP socket holds that its peer has not taken yet, and how much of it the kernel may hold
// unsent. The kernel grows a socket's send buffer to megabytes for a peer that reads fast; a
// tunnel's pong or close written behind that waits for all of it, and a local connection to a
// peer that stopped reading holds as much in the kernel. With a low water mark
// (TCP_NOTSENT_LOWAT) a write takes bytes only while the socket holds less than it unsent, and the
// socket counts as writable only once it holds half of it, so the rest waits with its writer.

#include <cstddef>
#include <expected>
#include <optional>

namespace velk::tunnel {

// The most a socket of the tunnel's, of the local server's or of the forwarding client's holds
// unsent before its writes wait. Two of the kernel's largest segments (64 KiB), so a writer woken
// at half of it hands the kernel a whole segment while another waits to go, and the wire does not
// wait on a worker's turn; a third of a streamed answer's fragment, so a control frame waits behind
// little more than the fragment being written. (A tunnel's socket held 3.6-4.1 MB unsent at a
// broker's pings without it, 0.33-0.39 MB with the same mark set for the whole host.)
inline constexpr std::size_t kUnsentLowWater = 128 * 1024;

enum class UnsentLimit {
  Kernel,   // the kernel holds the socket's unsent bytes to the mark
  Refused,  // the option is not known here (before Linux 3.12) or a sandbox refuses it
};
// Sets the socket's low water mark to `bytes`: Kernel, Refused, or the errno of another failure
// (a closed socket, say).
std::expected<UnsentLimit, int> limit_unsent(int fd, std::size_t bytes);

// The mark for a local connection (the local server's, the forwarding client's): where it is
// refused the kernel holds what its buffer takes, as before; another failure is said once for the
// process.
void limit_local_unsent(int fd);

// The bytes `fd` holds that its peer has not been sent yet: SIOCOUTQNSD, or TCP_INFO's
// tcpi_notsent_bytes where that is refused (before Linux 4.6 on one side, in a sandbox), or where
// neither is had SIOCOUTQ's bytes not yet acknowledged, which hold them. A refusal is remembered
// for the process. None where no look answers (a closed socket).
std::optional<std::size_t> unsent_bytes(int fd);

}  // namespace velk::tunnel
