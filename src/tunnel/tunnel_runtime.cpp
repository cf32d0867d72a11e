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

struct TunnelRuntime::Impl {
  struct Worker {
    // Run by one thread only, which lets Asio skip its locking for work queued from that thread.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> turn{0};

  // The blocking threads and their one queue.
  std::vector<std::thread> blocking;
  std::mutex blocking_mu;
  std::condition_variable blocking_cv;
  std::deque<std::function<void()>> blocking_queue;
  bool blocking_stopped = false;

  void run_blocking_thread() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(blocking_mu);
        blocking_cv.wait(lock, [this] { return blocking_stopped || !blocking_queue.empty(); });
        if (blocking_stopped) return;
        work = std::move(blocking_queue.front());
        blocking_queue.pop_front();
      }
      work();
    }
  }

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

TunnelRuntime::TunnelRuntime(std::size_t threads, std::string thread_name, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  try {
    for (auto& worker : impl_->workers) {
      worker->thread = std::thread([impl = impl_.get(), context = &worker->context, thread_name] {
        daemon::foundation::set_current_thread_name(thread_name);
        current_runtime = impl;
        context->run();
      });
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(blocking_threads, 1); ++i) {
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

TunnelRuntime::~TunnelRuntime() { stop_workers(); }

void TunnelRuntime::stop_workers() { impl_->stop(); }

void TunnelRuntime::post(std::function<void()> work) { asio::post(next_context(), std::move(work)); }

void TunnelRuntime::run_blocking(std::function<void()> work) {
  {
    std::lock_guard lock(impl_->blocking_mu);
    if (impl_->blocking_stopped) return;
    impl_->blocking_queue.push_back(std::move(work));
  }
  impl_->blocking_cv.notify_one();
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
