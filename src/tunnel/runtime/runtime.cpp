#include "tunnel/runtime/runtime.h"

#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace log = daemon::foundation::log;

namespace {
thread_local const void* current_runtime = nullptr;
thread_local const void* current_blocking_pool = nullptr;

constexpr std::string_view kRuntimeTarget = "velk_tunnel::runtime";

std::string thrown_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not an exception type";
  }
}

// A handler that throws ends only itself: the worker serves on, and so do the other tunnels on it.
void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log::event(log::Level::Error, kRuntimeTarget, "tunnel worker handler ended abnormally",
                 {{"error", thrown_text()}});
    }
  }
}
}  // namespace

class TunnelRuntime::BlockingQueue {
 public:
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  bool listed = false;  // among the queues with work waiting
};

struct TunnelRuntime::Impl {
  // A context whose pending work can be destroyed before any context's services go (see ~Impl).
  struct Context : asio::io_context {
    // Run by one thread only, which lets Asio skip its locking for work queued from that thread.
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  struct Worker {
    Context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> turn{0};

  // After stop. What is still pending on one context may hold sockets and timers of another's (an
  // accept hands its socket to the next worker): all of it goes while every context stands, so
  // none outlives the services of a context destroyed before its own.
  ~Impl() {
    for (auto& w : workers) w->context.shutdown();
  }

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

  static void join(std::thread& thread) {
    if (!thread.joinable()) return;
    // A thread that ends the process cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  void stop() {
    for (auto& w : workers) {
      w->work.reset();
      w->context.stop();
    }
    for (auto& w : workers) join(w->thread);
    std::unique_lock lock(blocking_mu);
    blocking_stopped = true;
    for (const auto& thread : idle) thread->post();
    // A blocking thread that stops the runtime cannot wait for itself.
    const std::size_t self = current_blocking_pool == this ? 1 : 0;
    gone.wait(lock, [&] { return threads <= self; });
  }
};

std::optional<TunnelRuntime::Impl::Task> TunnelRuntime::Impl::take_next() {
  auto pick = std::find_if(waiting.begin(), waiting.end(), [&](const auto& q) { return q->running < limits.part; });
  if (pick == waiting.end() && past_part < limits.alone - limits.part) {
    pick = std::find_if(waiting.begin(), waiting.end(), [&](const auto& q) { return q->running < limits.alone; });
  }
  if (pick == waiting.end()) return std::nullopt;
  auto queue = std::move(*pick);
  waiting.erase(pick);
  Task task{queue, std::move(queue->waiting.front())};
  queue->waiting.pop_front();
  if (queue->running++ >= limits.part) ++past_part;
  ++running;
  // Its next work waits for the other queues' turns first.
  if (queue->waiting.empty()) {
    queue->listed = false;
  } else {
    waiting.push_back(std::move(queue));
  }
  return task;
}

void TunnelRuntime::Impl::finish(Task& task) {
  if (--task.queue->running >= limits.part) --past_part;
  --running;
  // A queue whose work just ran goes behind those that waited meanwhile.
  if (const auto at = std::find(waiting.begin(), waiting.end(), task.queue); at != waiting.end()) {
    waiting.erase(at);
    waiting.push_back(task.queue);
  }
}

void TunnelRuntime::Impl::dispatch(Handoffs& handoffs, bool may_start) {
  while (!blocking_stopped && (!idle.empty() || (may_start && threads < limits.ceiling))) {
    auto task = take_next();
    if (!task) return;
    if (idle.empty()) {
      ++threads;
      handoffs.start.push_back(std::move(*task));
      continue;
    }
    auto thread = std::move(idle.back());
    idle.pop_back();
    thread->task = std::move(task);
    handoffs.wake.push_back(std::move(thread));
  }
}

void TunnelRuntime::Impl::put_back(Task& task) {
  finish(task);
  task.queue->waiting.push_front(std::move(task.work));
  if (!task.queue->listed) {
    task.queue->listed = true;
    waiting.push_front(task.queue);
  }
}

void TunnelRuntime::Impl::carry_out(Handoffs& handoffs) {
  for (const auto& thread : handoffs.wake) thread->post();
  std::size_t started = 0;
  for (; started < handoffs.start.size(); ++started) {
    // The thread shares the task rather than taking it: a start that throws leaves it whole.
    auto task = std::make_shared<std::optional<Task>>(std::move(handoffs.start[started]));
    try {
      start_thread([this, task] { run_blocking_thread(std::move(*task)); });
    } catch (const std::system_error&) {
      handoffs.start[started] = std::move(**task);
      break;
    }
  }
  if (started == handoffs.start.size()) return;
  // No thread to be had now, and the rest would fare no better: their works go back, the last
  // first, so that each queue keeps its order.
  Handoffs again;
  {
    std::lock_guard lock(blocking_mu);
    for (std::size_t i = handoffs.start.size(); i-- > started;) {
      --threads;
      put_back(handoffs.start[i]);
    }
    gone.notify_all();
    dispatch(again, false);
  }
  for (const auto& thread : again.wake) thread->post();
}

void TunnelRuntime::Impl::run_blocking_thread(std::optional<Task> task) {
  daemon::foundation::set_current_thread_name("velk-tunnel-blk");
  current_blocking_pool = this;
  const auto self = std::make_shared<Idle>();
  std::unique_lock lock(blocking_mu);
  for (;;) {
    if (task) {
      lock.unlock();
      try {
        task->work();
      } catch (...) {
        log::event(log::Level::Error, kRuntimeTarget, "tunnel blocking work ended abnormally",
                   {{"error", thrown_text()}});
      }
      task->work = nullptr;  // what it held goes before its place is given back
      lock.lock();
      finish(*task);
      task.reset();
    }
    if (blocking_stopped) break;
    // The place this work held goes to the next in turn.
    task = take_next();
    if (task) continue;
    idle.push_back(self);
    lock.unlock();
    const bool posted = self->wait_for(limits.idle);
    lock.lock();
    if (self->task) {
      task = std::move(self->task);
      self->task.reset();
      if (!posted) {
        // Handed work as the wait ran out: its post is on the way, and is taken now so that it
        // does not end a later wait early.
        lock.unlock();
        self->wait();
        lock.lock();
      }
      continue;
    }
    // Not handed work: the runtime stops, or the wait ran out.
    if (const auto at = std::find(idle.begin(), idle.end(), self); at != idle.end()) idle.erase(at);
    if (blocking_stopped || (!posted && threads > limits.kept)) break;
  }
  --threads;
  gone.notify_all();
}

TunnelRuntime::TunnelRuntime(std::size_t threads, std::string thread_name, BlockingPoolLimits blocking,
                             BlockingThreadStart start_blocking)
    : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  blocking.part = std::max<std::size_t>(blocking.part, 1);
  blocking.alone = std::max(blocking.alone, blocking.part);
  blocking.ceiling = std::max({blocking.ceiling, blocking.kept, std::size_t{1}});
  impl_->limits = blocking;
  impl_->start_thread = start_blocking ? std::move(start_blocking)
                                       : [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  impl_->shared_queue = std::make_shared<BlockingQueue>();
  for (std::size_t i = 0; i < threads; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  // Each worker is named and knows its runtime before the constructor returns.
  std::latch named(static_cast<std::ptrdiff_t>(threads));
  try {
    for (auto& worker : impl_->workers) {
      worker->thread = std::thread([impl = impl_.get(), context = &worker->context, thread_name, &named] {
        daemon::foundation::set_current_thread_name(thread_name);
        current_runtime = impl;
        named.count_down();
        run_worker(*context);
      });
    }
    named.wait();
  } catch (...) {
    impl_->stop();
    throw;
  }
  // Without them the pool starts threads when work comes, as it does past them.
  std::lock_guard lock(impl_->blocking_mu);
  for (std::size_t i = 0; i < blocking.kept; ++i) {
    try {
      impl_->start_thread([impl = impl_.get()] { impl->run_blocking_thread(std::nullopt); });
    } catch (const std::system_error& error) {
      log::event(log::Level::Warn, kRuntimeTarget, "tunnel blocking threads start when work comes: no thread now",
                 {{"error", error.what()}});
      break;
    }
    ++impl_->threads;
  }
}

TunnelRuntime::~TunnelRuntime() {
  stop_workers();
  // Dropped: what queued work holds may hold its queue in turn.
  std::deque<std::shared_ptr<BlockingQueue>> waiting;
  {
    std::lock_guard lock(impl_->blocking_mu);
    waiting.swap(impl_->waiting);
  }
  for (auto& queue : waiting) queue->waiting.clear();
}

void TunnelRuntime::stop_workers() { impl_->stop(); }

void TunnelRuntime::post(std::function<void()> work) { asio::post(next_context(), std::move(work)); }

void TunnelRuntime::run_blocking(std::function<void()> work) { run_blocking(impl_->shared_queue, std::move(work)); }

std::shared_ptr<TunnelRuntime::BlockingQueue> TunnelRuntime::blocking_queue() {
  return std::make_shared<BlockingQueue>();
}

void TunnelRuntime::run_blocking(const std::shared_ptr<BlockingQueue>& queue, std::function<void()> work) {
  Impl::Handoffs handoffs;
  {
    std::lock_guard lock(impl_->blocking_mu);
    if (impl_->blocking_stopped) return;
    queue->waiting.push_back(std::move(work));
    ++impl_->handed;
    if (!queue->listed) {
      queue->listed = true;
      impl_->waiting.push_back(queue);
    }
    impl_->dispatch(handoffs);
  }
  if (!handoffs.empty()) impl_->carry_out(handoffs);
}

std::size_t TunnelRuntime::blocking_share() const { return impl_->limits.part; }

TunnelRuntime::BlockingLoad TunnelRuntime::blocking_load() const {
  std::lock_guard lock(impl_->blocking_mu);
  BlockingLoad load{impl_->threads, impl_->running, 0, impl_->handed};
  for (const auto& queue : impl_->waiting) load.waiting += queue->waiting.size();
  return load;
}

bool TunnelRuntime::on_worker_thread() const { return current_runtime == impl_.get(); }

asio::io_context& TunnelRuntime::next_context() {
  const std::size_t turn = impl_->turn.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[turn % impl_->workers.size()]->context;
}

std::size_t TunnelRuntime::worker_count() const { return impl_->workers.size(); }

bool TunnelRuntime::runs(const asio::io_context& context) const {
  return std::any_of(impl_->workers.begin(), impl_->workers.end(),
                     [&](const auto& worker) { return &worker->context == &context; });
}

}  // namespace velk::tunnel
