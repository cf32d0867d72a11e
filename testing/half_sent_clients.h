#pragma once
// Loopback clients that send part of an HTTP request head and then wait, as a local account
// holding a server's connections would; and how many descriptors a process holds.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

class HalfSentClients {
 public:
  // Opens `count` connections to 127.0.0.1:`port` and sends `partial` on each. Connections the
  // system refuses are counted as not opened.
  HalfSentClients(std::uint16_t port, std::size_t count,
                  std::string_view partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ~HalfSentClients();
  HalfSentClients(const HalfSentClients&) = delete;
  HalfSentClients& operator=(const HalfSentClients&) = delete;

  std::size_t opened() const { return opened_; }
  // The connections the server has not ended yet (no end of stream, no reset seen so far).
  std::size_t still_open();
  // The local ports of the connections held, as the server sees them as its peers'.
  std::vector<std::uint16_t> ports() const;
  void close_all();

 private:
  std::vector<int> fds_;
  std::size_t opened_ = 0;
};

// The number of open descriptors of `pid`, and how many of them are sockets.
struct DescriptorCount {
  std::size_t total = 0;
  std::size_t sockets = 0;
};
DescriptorCount process_descriptors(pid_t pid);

}  // namespace velk::testing
