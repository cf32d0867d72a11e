#include "daemon/core/task_pool.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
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

// Shared with the pool's threads, which may outlive the TaskPool while they finish their work.
struct PoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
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
  --state->threads;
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
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    throw;
  }
}

TaskPool::~TaskPool() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  std::lock_guard lock(impl_->pool->mutex);
  impl_->pool->shutting_down = true;
  impl_->pool->queue.clear();
  impl_->pool->wake.notify_all();
}

std::size_t TaskPool::default_worker_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

void TaskPool::spawn_blocking(std::function<void()> work) {
  auto& pool = impl_->pool;
  std::lock_guard lock(pool->mutex);
  if (pool->queue.size() < pool->idle) {
    pool->queue.push_back(std::move(work));
    pool->wake.notify_one();
    return;
  }
  // Start the thread before queueing: when it cannot start, the caller gets the error and no
  // work is left behind that may refer to the caller's (then unwound) frame.
  std::thread(pool_thread, pool).detach();
  ++pool->threads;
  pool->queue.push_back(std::move(work));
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
  return impl_->pool->threads;
}

}  // namespace velk::daemon::core
