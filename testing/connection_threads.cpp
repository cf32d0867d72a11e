#include "testing/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/loopback_acceptor.h"

namespace velk::testing {

struct ConnectionThreads::Impl {
  std::function<void(int)> serve;
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  mutable std::mutex mu;
  bool stopping = false;
  bool stopped = false;
  std::size_t accepted = 0;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(context);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      // The connection's thread works on the bare socket.
      const int fd = socket.release(ec);
      if (ec) continue;
      ++accepted;
      fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

ConnectionThreads::ConnectionThreads(std::function<void(int fd)> serve) : impl_(std::make_unique<Impl>()) {
  impl_->serve = std::move(serve);
  impl_->port = listen_on_loopback(impl_->acceptor, 0);
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectionThreads::~ConnectionThreads() {
  stop();
  for (int fd : impl_->fds) ::close(fd);
}

std::uint16_t ConnectionThreads::port() const { return impl_->port; }

std::size_t ConnectionThreads::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void ConnectionThreads::track(int fd) {
  std::lock_guard lock(impl_->mu);
  impl_->fds.push_back(fd);
  if (impl_->stopping) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionThreads::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopping = impl_->stopped = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->accept_thread.join();
  // No thread is added once the accept loop has ended.
  for (auto& t : impl_->threads) t.join();
}

}  // namespace velk::testing
