#include "tunnel/tunnel_runtime.h"

#include <algorithm>
#include <atomic>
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

  void stop() {
    for (auto& w : workers) {
      w->work.reset();
      w->context.stop();
    }
    for (auto& w : workers) {
      if (!w->thread.joinable()) continue;
      // A worker that ends the process cannot wait for itself.
      if (w->thread.get_id() == std::this_thread::get_id()) {
        w->thread.detach();
      } else {
        w->thread.join();
      }
    }
  }
};

TunnelRuntime::TunnelRuntime(std::size_t threads, std::string thread_name) : impl_(std::make_unique<Impl>()) {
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
  } catch (...) {
    impl_->stop();
    throw;
  }
}

TunnelRuntime::~TunnelRuntime() { stop_workers(); }

void TunnelRuntime::stop_workers() { impl_->stop(); }

void TunnelRuntime::post(std::function<void()> work) { asio::post(next_context(), std::move(work)); }

bool TunnelRuntime::on_worker_thread() const { return current_runtime == impl_.get(); }

asio::io_context& TunnelRuntime::next_context() {
  const std::size_t turn = impl_->turn.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[turn % impl_->workers.size()]->context;
}

std::size_t TunnelRuntime::worker_count() const { return impl_->workers.size(); }

}  // namespace velk::tunnel
