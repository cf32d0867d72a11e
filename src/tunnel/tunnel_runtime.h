#pragma once
// The tunnel library's own runtime: an I/O context served by a fixed set of worker threads. The
// tunnels, their forwarding clients and their timers all run on it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velk::tunnel {

class TunnelRuntime {
 public:
  // Starts `threads` workers (at least one), each named `thread_name`.
  explicit TunnelRuntime(std::size_t threads, std::string thread_name = "velk-tunnel-pub");
  // Stops the workers; work still queued is dropped.
  ~TunnelRuntime();
  TunnelRuntime(const TunnelRuntime&) = delete;
  TunnelRuntime& operator=(const TunnelRuntime&) = delete;

  // Stops the workers and waits for them; queued work stays queued and nothing is destroyed.
  void stop_workers();

  // Runs `work` on a worker thread.
  void post(std::function<void()> work);
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::tunnel
