#pragma once
// The runtime's inside (TunnelRuntime::Impl), private to its files: the worker threads with their
// contexts (runtime.cpp) and the pool of blocking threads with its queues (blocking_pool.cpp).
// The workers' contexts are defined in runtime.cpp alone, so the pool's file needs no Asio.

#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tunnel/runtime/runtime.h"

namespace velk::tunnel {

namespace runtime_parts {
inline constexpr std::string_view kRuntimeTarget = "velk_tunnel::runtime";
// The blocking pool whose thread this is, if any.
extern constinit thread_local const void* current_blocking_pool;
// The text of the exception being handled.
std::string thrown_text();
}  // namespace runtime_parts

using namespace runtime_parts;

class TunnelRuntime::BlockingQueue {
 public:
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  bool listed = false;  // among the queues with work waiting
};

struct TunnelRuntime::Impl {
  // One worker thread with its context (runtime.cpp).
  struct Context;
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> turn{0};

  // After stop: what is still pending on the contexts goes while every context stands.
  ~Impl();

  // One work taken from its queue.
  struct Task {
    std::shared_ptr<BlockingQueue> queue;
    std::function<void()> work;
  };
  // A blocking thread waiting for work; whoever hands it a task takes it off `idle` and posts
  // `ready` once the lock is let go. A semaphore, not a condition: the woken thread need not take
  // the lock again before it runs the task. Shared, so that a post after the lock is let go finds
  // it even if its thread has ended meanwhile.
  struct Idle {
    sem_t ready;
    std::optional<Task> task;  // under blocking_mu
    Idle() { ::sem_init(&ready, 0, 0); }
    ~Idle() { ::sem_destroy(&ready); }
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
    void post() { ::sem_post(&ready); }
    void wait() {
      while (::sem_wait(&ready) != 0 && errno == EINTR) {
      }
    }
    // False when `limit` passed without a post.
    bool wait_for(std::chrono::milliseconds limit) {
      timespec deadline{};
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      const auto ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
      deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
      deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      for (;;) {
        if (::sem_clockwait(&ready, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
      }
    }
  };
  // What dispatch decided under the lock, carried out once the lock is let go: a woken thread
  // then does not wait for the lock its waker holds, and no one handing off work waits for the
  // lock while a thread is being started.
  struct Handoffs {
    std::vector<std::shared_ptr<Idle>> wake;
    std::vector<Task> start;
    bool empty() const { return wake.empty() && start.empty(); }
  };

  BlockingPoolLimits limits;
  BlockingThreadStart start_thread;
  mutable std::mutex blocking_mu;
  std::condition_variable gone;  // a blocking thread ended
  std::deque<std::shared_ptr<BlockingQueue>> waiting;  // queues with work waiting, in turn
  std::shared_ptr<BlockingQueue> shared_queue;
  // The last to go idle is handed work first, so the others may end.
  std::vector<std::shared_ptr<Idle>> idle;
  std::size_t threads = 0;  // alive or being started
  std::size_t running = 0;
  std::size_t past_part = 0;  // works running past their queue's part
  std::size_t handed = 0;     // works ever queued
  bool blocking_stopped = false;

  // Under blocking_mu: the next work that may start. In turn a queue under its part; while there
  // is none, a queue under `alone` if the works past their part leave room.
  std::optional<Task> take_next();
  // Under blocking_mu: hands the works that may start to idle threads, or to new ones while the
  // ceiling allows and `may_start`; what it decided is carried out by carry_out.
  void dispatch(Handoffs& handoffs, bool may_start = true);
  // Without the lock: wakes the threads handed work and starts the new ones. The works whose
  // threads could not be started wait at the heads of their queues, in their order, for a thread
  // that frees; one that went idle meanwhile is handed them at once.
  void carry_out(Handoffs& handoffs);
  // Under blocking_mu: `task`, taken by take_next, goes back to the head of its queue.
  void put_back(Task& task);
  // Under blocking_mu: `task` has run.
  void finish(Task& task);
  void run_blocking_thread(std::optional<Task> task);

  // Stops the workers, then the blocking threads, and waits for them to end.
  void stop();
};

}  // namespace velk::tunnel
