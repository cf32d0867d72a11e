#pragma once
// The listening side of the byte-level fakes: a loopback listener that serves each accepted
// connection on a thread of its own, until stopped.

#include <cstdint>
#include <functional>
#include <memory>

namespace velk::testing {

class ConnectionThreads {
 public:
  // Listens on 127.0.0.1 (any free port) and calls `serve` with each accepted socket.
  explicit ConnectionThreads(std::function<void(int fd)> serve);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  std::uint16_t port() const;
  std::size_t accepted() const;
  // Another socket of a connection, shut down with the others and closed at the end.
  void track(int fd);
  // Shuts down the listener and every connection, then waits for all threads; sockets are
  // closed once nothing uses them.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
