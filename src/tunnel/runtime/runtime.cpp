// The tunnel library's worker threads, each running a context of its own, and the runtime's
// start and end; its blocking threads are in blocking_pool.cpp.
#include "tunnel/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <latch>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"
#include "tunnel/runtime/runtime_impl.h"

namespace velk::tunnel {

namespace asio = boost::asio;
namespace log = daemon::foundation::log;

namespace runtime_parts {
std::string thrown_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not an exception type";
  }
}
}  // namespace runtime_parts

namespace {
thread_local const void* current_runtime = nullptr;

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

void join(std::thread& thread) {
  if (!thread.joinable()) return;
  // A thread that ends the process cannot wait for itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}
}  // namespace

// A context whose pending work can be destroyed before any context's services go (see ~Impl).
struct TunnelRuntime::Impl::Context : asio::io_context {
  // Run by one thread only, which lets Asio skip its locking for work queued from that thread.
  Context() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

struct TunnelRuntime::Impl::Worker {
  Context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

// After stop. What is still pending on one context may hold sockets and timers of another's (an
// accept hands its socket to the next worker): all of it goes while every context stands, so
// none outlives the services of a context destroyed before its own.
TunnelRuntime::Impl::~Impl() {
  for (auto& w : workers) w->context.shutdown();
}

void TunnelRuntime::Impl::stop() {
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
