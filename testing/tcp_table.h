#pragma once
// The IPv4 TCP sockets of this network namespace as /proc/net/tcp shows them, of every process:
// for tests that wait on a socket's state in the kernel (bytes a peer has not read yet, writes
// held by a window the peer shut) rather than on time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::testing {

struct TcpRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;              // as the kernel numbers them: 1 established, 10 listening, ...
  std::size_t tx_queue = 0;   // written and not yet acknowledged by the peer
  std::size_t rx_queue = 0;   // received and not yet read (for a listener: its accept queue)
  int timer = 0;              // 0 none, 1 retransmit, 2 keep-alive, 3 TIME_WAIT, 4 zero window probe
};

inline constexpr int kTcpEstablished = 1;
// The peer's window is shut while bytes wait to go: the writer's side probes it.
inline constexpr int kZeroWindowProbeTimer = 4;

std::vector<TcpRow> tcp_sockets();

// Whether a socket toward `port` holds bytes that its peer's shut window keeps back: a writer to a
// peer that stopped reading, once the buffers between are full.
bool window_shut_toward(std::uint16_t port);

}  // namespace velk::testing
