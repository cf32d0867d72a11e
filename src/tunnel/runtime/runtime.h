#pragma once
// The tunnel library's own runtime: a fixed set of worker threads, each running an I/O context of
// its own. A tunnel, its forwarding client and the local connections it makes all live on one
// worker's context, so every step of a request runs on that one thread, without locks or hand-offs
// between threads. File work that may wait never runs on those workers: it goes to a pool of
// blocking threads of its own, so a slow or large file holds up no tunnel. Each application queues
// there in a queue of its own that runs at most its part of works at once while another queue
// waits; the pool grows while every thread is busy and work waits, so however many applications
// hold their part on a slow file system, the others still find a thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velk::tunnel {

// The blocking threads, and how many of them one queue (one application) may hold.
struct BlockingPoolLimits {
  std::size_t kept = 2;  // started with the runtime and never let go
  // One queue's works at once while another queue has work it may start; a queue under its part
  // always gets a thread, a new one when none is idle.
  std::size_t part = 2;
  // One queue's works at once while no other queue waits under its part (a cold project read
  // from the disk); the works past their queue's part, of all queues together, stay within
  // `alone` - `part`.
  std::size_t alone = 8;
  std::size_t ceiling = 256;                // threads in all
  std::chrono::milliseconds idle{30'000};  // a thread past `kept` idle this long ends
};

// Starts one blocking thread that runs `body`, or throws std::system_error as std::thread does
// when none can be had (a pids limit). Tests put in one that fails.
using BlockingThreadStart = std::function<void(std::function<void()> body)>;

class TunnelRuntime {
 public:
  // One application's queue on the blocking threads (see blocking_queue).
  class BlockingQueue;

  // Starts `threads` workers (at least one), each named `thread_name` by the time it returns, and
  // the kept blocking threads. Throws std::system_error when a worker cannot be started; none is left running
  // then. Kept blocking threads that cannot be started are started with the work that comes, like the others;
  // a blocking thread that cannot be started leaves its work queued for the next free one. A handler or a
  // work that throws is logged and ends alone: the thread goes on.
  explicit TunnelRuntime(std::size_t threads, std::string thread_name = "velk-tunnel-pub",
                         BlockingPoolLimits blocking = {}, BlockingThreadStart start_blocking = {});
  // Stops the workers; work still queued or pending is dropped, all of it before any worker's
  // context goes, so servers and connections may still be running on it, across workers.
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
  // A new queue for one application's blocking work. Work of one queue starts in the order
  // queued, within the queue's part (BlockingPoolLimits); the queues with work waiting take the
  // threads in turn. A queue may outlive the runtime.
  std::shared_ptr<BlockingQueue> blocking_queue();
  // Runs `work` on a blocking thread in its turn in `queue`.
  void run_blocking(const std::shared_ptr<BlockingQueue>& queue, std::function<void()> work);
  // How many of a queue's works run at once while another queue waits.
  std::size_t blocking_share() const;
  // The blocking threads alive, the works they run and the works queued: what tests wait on.
  struct BlockingLoad {
    std::size_t threads = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t handed = 0;  // works ever handed to the blocking threads, of every queue
  };
  BlockingLoad blocking_load() const;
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
