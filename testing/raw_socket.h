#pragma once
// Plain POSIX socket calls for the fakes that speak their protocol byte by byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::testing {

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1 at a port the kernel chose (set in `port`), or -1.
int listen_loopback(int backlog, std::uint16_t& port);

// Writes all bytes (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

// Reads into `out` until it contains `marker`; false at the end of the stream first.
bool recv_until(int fd, std::string& out, std::string_view marker);

// Reads until `out` holds at least `size` bytes; false at the end of the stream first.
bool recv_at_least(int fd, std::string& out, std::size_t size);

}  // namespace velk::testing
