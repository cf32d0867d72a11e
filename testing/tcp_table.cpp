#include "testing/tcp_table.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace velk::testing {

std::vector<TcpRow> tcp_sockets() {
  std::vector<TcpRow> rows;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0, timer = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX %2X:", &local_address, &local_port,
                    &remote_address, &remote_port, &state, &tx, &rx, &timer) != 8) {
      continue;
    }
    rows.push_back(TcpRow{.local_port = static_cast<std::uint16_t>(local_port),
                          .remote_port = static_cast<std::uint16_t>(remote_port),
                          .state = static_cast<int>(state),
                          .tx_queue = tx,
                          .rx_queue = rx,
                          .timer = static_cast<int>(timer)});
  }
  return rows;
}

bool window_shut_toward(std::uint16_t port) {
  const auto rows = tcp_sockets();
  return std::any_of(rows.begin(), rows.end(),
                     [&](const TcpRow& r) { return r.remote_port == port && r.timer == kZeroWindowProbeTimer; });
}

}  // namespace velk::testing
