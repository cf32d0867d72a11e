#pragma once
// The tunnel library's own runtime: a fixed set of worker threads, each running an I/O context of
// its own. A tunnel, its forwarding client and the local connections it makes all live on one
// worker's context, so every step of a request runs on that one thread, without locks or hand-offs
// between threads. File work that may wait never runs on those workers: it goes to a small pool of
// blocking threads of its own, so a slow or large file holds up no tunnel. Each application queues
// there in a queue of its own that runs on at most half of those threads, so one application's
// slow file system or huge folder holds up no other application's files.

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
  // One application's queue on the blocking threads (see blocking_queue).
  class BlockingQueue;

  // Starts `threads` workers (at least one), each named `thread_name`, and `blocking_threads`
  // blocking threads (at least one). Throws std::system_error when a thread cannot be started;
  // none is left running then.
  explicit TunnelRuntime(std::size_t threads, std::string thread_name = "velk-tunnel-pub",
                         std::size_t blocking_threads = 4);
  // Stops the workers; work still queued is dropped.
  ~TunnelRuntime();
  TunnelRuntime(const TunnelRuntime&) = delete;
  TunnelRuntime& operator=(const TunnelRuntime&) = delete;

  // Stops the workers and the blocking threads and waits for them; queued work stays queued and
  // nothing is destroyed.
  void stop_workers();

  // Runs `work` on a worker thread.
  void post(std::function<void()> work);
  // Runs `work` on a blocking thread, in the order queued, in the runtime's own shared queue.
  void run_blocking(std::function<void()> work);
  // A new queue for one application's blocking work. Work of one queue runs in the order queued,
  // on at most half the blocking threads at once (at least one); the queues with work waiting
  // take the free threads in turn. A queue may outlive the runtime.
  std::shared_ptr<BlockingQueue> blocking_queue();
  // Runs `work` on a blocking thread in its turn in `queue`.
  void run_blocking(const std::shared_ptr<BlockingQueue>& queue, std::function<void()> work);
  // How many of `queue`'s works run on a blocking thread at most at once.
  std::size_t blocking_share() const;
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  // The context of the next worker, taking the workers in turn. Everything made on the one
  // context runs on its one thread.
  boost::asio::io_context& next_context();
  std::size_t worker_count() const;
  // True for the context of one of this runtime's workers.
  bool runs(const boost::asio::io_context& context) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::tunnel
