#include "tunnel/tunnel_runtime.h"

#include <algorithm>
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
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;
};

TunnelRuntime::TunnelRuntime(std::size_t threads, std::string thread_name) : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), thread_name] {
      daemon::foundation::set_current_thread_name(thread_name);
      current_runtime = impl;
      impl->context.run();
    });
  }
}

TunnelRuntime::~TunnelRuntime() { stop_workers(); }

void TunnelRuntime::stop_workers() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    // A worker that ends the process cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TunnelRuntime::post(std::function<void()> work) { asio::post(impl_->context, std::move(work)); }

bool TunnelRuntime::on_worker_thread() const { return current_runtime == impl_.get(); }

asio::io_context& TunnelRuntime::context() { return impl_->context; }

}  // namespace velk::tunnel
