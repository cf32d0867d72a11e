#include "daemon/core/task_pool.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/core/task_adapters.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"

namespace velk::daemon::core {
namespace {

namespace asio = boost::asio;

// Idle pool threads end after this long, so a burst of long passes does not leave threads behind.
constexpr auto kBlockingIdleTimeout = std::chrono::seconds(10);

// Shared with the pool's threads, which outlive the TaskPool only when shut_down gives up on them.
struct PoolState {
  std::mutex mutex;
  std::condition_variable wake;   // work queued, or shutting down
  std::condition_variable ended;  // a thread has ended
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::map<std::thread::id, std::thread> threads;  // every thread not joined yet
  std::vector<std::thread::id> finished;           // those of them that have ended
  bool shutting_down = false;
};

void pool_thread(std::shared_ptr<PoolState> state) {
  foundation::set_current_thread_name("velk-blocking");
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    const bool got_work = state->wake.wait_for(lock, kBlockingIdleTimeout,
                                               [&] { return !state->queue.empty() || state->shutting_down; });
    --state->idle;
    if (!got_work || state->queue.empty()) break;
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Callers that need the outcome catch inside their work; this keeps the pool alive.
      foundation::log::warn("blocking task ended abnormally", {{"error", join_failure_text(std::current_exception())}});
    }
    work = nullptr;  // release captured state before taking the lock again
    lock.lock();
  }
  state->finished.push_back(std::this_thread::get_id());
  state->ended.notify_all();
}

// The ended threads, taken out of the state to be joined once the lock is released.
std::vector<std::thread> take_finished(PoolState& state) {
  std::vector<std::thread> done;
  for (const auto id : state.finished) {
    auto node = state.threads.extract(id);
    if (!node.empty()) done.push_back(std::move(node.mapped()));
  }
  state.finished.clear();
  return done;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

// An exception escaping a timer handler must not end the process: log it and keep serving.
void run_worker(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (...) {
      foundation::log::warn("task pool worker ended abnormally",
                            {{"error", join_failure_text(std::current_exception())}});
    }
  }
}

}  // namespace

struct TaskPool::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::shared_ptr<PoolState> pool = std::make_shared<PoolState>();
  std::optional<bool> shut_down;  // the first shut_down's answer

  void stop_workers() {
    guard.reset();
    io.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
  }
};

TaskPool::TaskPool(std::size_t worker_threads) : impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(worker_threads, 1); ++i) {
      impl_->workers.emplace_back([this] {
        foundation::set_current_thread_name("velk-worker");
        run_worker(impl_->io);
      });
    }
  } catch (...) {
    impl_->stop_workers();
    throw;
  }
}

TaskPool::~TaskPool() { shut_down(kShutdownBound); }

bool TaskPool::shut_down(std::chrono::milliseconds bound) {
  if (impl_->shut_down) return *impl_->shut_down;
  impl_->stop_workers();
  auto& pool = *impl_->pool;
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> done;
  std::vector<std::thread> still_running;
  {
    std::unique_lock lock(pool.mutex);
    pool.shutting_down = true;
    dropped.swap(pool.queue);
    pool.wake.notify_all();
    pool.ended.wait_for(lock, bound, [&] { return pool.finished.size() == pool.threads.size(); });
    done = take_finished(pool);
    for (auto& [id, thread] : pool.threads) still_running.push_back(std::move(thread));
    pool.threads.clear();
  }
  dropped.clear();  // outside the lock: what the work captured may call back into the pool
  join_all(done);
  for (auto& t : still_running) t.detach();
  impl_->shut_down = still_running.empty();
  return *impl_->shut_down;
}

std::size_t TaskPool::default_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void TaskPool::spawn_blocking(std::function<void()> work) {
  auto& pool = impl_->pool;
  std::vector<std::thread> done;
  {
    std::lock_guard lock(pool->mutex);
    if (pool->shutting_down) throw std::runtime_error("the task pool is shut down");
    done = take_finished(*pool);
    if (pool->queue.size() < pool->idle) {
      pool->queue.push_back(std::move(work));
      pool->wake.notify_one();
    } else {
      // Start the thread before queueing: when it cannot start, the caller gets the error and
      // no work is left behind that may refer to the caller's (then unwound) frame.
      std::thread thread(pool_thread, pool);
      const auto id = thread.get_id();
      pool->threads.emplace(id, std::move(thread));
      pool->queue.push_back(std::move(work));
    }
  }
  join_all(done);
}

void TaskPool::run_blocking(std::function<void()> work) {
  std::promise<void> done;
  auto finished = done.get_future();
  spawn_blocking([&work, &done] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void TaskPool::schedule_after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
    if (!ec) work();
  });
}

std::size_t TaskPool::worker_threads() const { return impl_->workers.size(); }

std::size_t TaskPool::blocking_threads() const {
  std::lock_guard lock(impl_->pool->mutex);
  return impl_->pool->threads.size() - impl_->pool->finished.size();
}

}  // namespace velk::daemon::core
