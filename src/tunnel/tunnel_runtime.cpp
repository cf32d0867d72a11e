#include "tunnel/tunnel_runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/foundation/thread_name.h"

namespace velk::tunnel {

namespace asio = boost::asio;

namespace {
thread_local const void* current_runtime = nullptr;
}

class TunnelRuntime::BlockingQueue {
 public:
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  bool listed = false;  // in the runtime's turn
};

struct TunnelRuntime::Impl {
  struct Worker {
    // Run by one thread only, which lets Asio skip its locking for work queued from that thread.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> turn{0};

  // The blocking threads, and the queues with work waiting and room to run more, in turn.
  std::vector<std::thread> blocking;
  std::mutex blocking_mu;
  std::condition_variable blocking_cv;
  std::deque<std::shared_ptr<BlockingQueue>> ready;
  std::shared_ptr<BlockingQueue> shared_queue;
  std::size_t share = 1;  // the works of one queue that may run at once
  bool blocking_stopped = false;

  // Under blocking_mu: `queue` joins the end of the turn when it has work and room.
  void list_if_ready(const std::shared_ptr<BlockingQueue>& queue);

  void run_blocking_thread();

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
    {
      std::lock_guard lock(blocking_mu);
      blocking_stopped = true;
    }
    blocking_cv.notify_all();
    for (auto& w : workers) join(w->thread);
    for (auto& t : blocking) join(t);
  }
};

void TunnelRuntime::Impl::list_if_ready(const std::shared_ptr<BlockingQueue>& queue) {
  if (queue->listed || queue->waiting.empty() || queue->running >= share) return;
  queue->listed = true;
  ready.push_back(queue);
}

void TunnelRuntime::Impl::run_blocking_thread() {
  for (;;) {
    std::shared_ptr<BlockingQueue> queue;
    std::function<void()> work;
    bool more = false;
    {
      std::unique_lock lock(blocking_mu);
      blocking_cv.wait(lock, [this] { return blocking_stopped || !ready.empty(); });
      if (blocking_stopped) return;
      queue = std::move(ready.front());
      ready.pop_front();
      queue->listed = false;
      work = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      ++queue->running;
      // Its next work waits for the other queues' turns first.
      list_if_ready(queue);
      more = !ready.empty();
    }
    // One waking per queued work is not enough: a queue stays listed while it has room, so a
    // waiting thread must hear of what is left.
    if (more) blocking_cv.notify_one();
    work();
    work = nullptr;  // what it held goes before its place is given back
    std::lock_guard lock(blocking_mu);
    --queue->running;
    // This thread looks at the turn again before it sleeps, so no other needs waking.
    list_if_ready(queue);
  }
}

TunnelRuntime::TunnelRuntime(std::size_t threads, std::string thread_name, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  blocking_threads = std::max<std::size_t>(blocking_threads, 1);
  impl_->share = std::max<std::size_t>(blocking_threads / 2, 1);
  impl_->shared_queue = std::make_shared<BlockingQueue>();
  for (std::size_t i = 0; i < threads; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  try {
    for (auto& worker : impl_->workers) {
      worker->thread = std::thread([impl = impl_.get(), context = &worker->context, thread_name] {
        daemon::foundation::set_current_thread_name(thread_name);
        current_runtime = impl;
        context->run();
      });
    }
    for (std::size_t i = 0; i < blocking_threads; ++i) {
      impl_->blocking.emplace_back([impl = impl_.get()] {
        daemon::foundation::set_current_thread_name("velk-tunnel-blk");
        impl->run_blocking_thread();
      });
    }
  } catch (...) {
    impl_->stop();
    throw;
  }
}

TunnelRuntime::~TunnelRuntime() {
  stop_workers();
  // Dropped: what queued work holds may hold its queue in turn.
  std::deque<std::shared_ptr<BlockingQueue>> ready;
  {
    std::lock_guard lock(impl_->blocking_mu);
    ready.swap(impl_->ready);
  }
  for (auto& queue : ready) queue->waiting.clear();
}

void TunnelRuntime::stop_workers() { impl_->stop(); }

void TunnelRuntime::post(std::function<void()> work) { asio::post(next_context(), std::move(work)); }

void TunnelRuntime::run_blocking(std::function<void()> work) { run_blocking(impl_->shared_queue, std::move(work)); }

std::shared_ptr<TunnelRuntime::BlockingQueue> TunnelRuntime::blocking_queue() {
  return std::make_shared<BlockingQueue>();
}

void TunnelRuntime::run_blocking(const std::shared_ptr<BlockingQueue>& queue, std::function<void()> work) {
  {
    std::lock_guard lock(impl_->blocking_mu);
    if (impl_->blocking_stopped) return;
    queue->waiting.push_back(std::move(work));
    if (queue->listed || queue->running >= impl_->share) return;
    impl_->list_if_ready(queue);
  }
  impl_->blocking_cv.notify_one();
}

std::size_t TunnelRuntime::blocking_share() const { return impl_->share; }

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
