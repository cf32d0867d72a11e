#include "testing/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "testing/raw_socket.h"

namespace velk::testing {

struct ConnectionThreads::Impl {
  std::function<void(int)> serve;
  LoopbackListener listener;
  mutable std::mutex mu;
  bool stopping = false;
  bool stopped = false;
  std::size_t accepted = 0;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++accepted;
      fds.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

ConnectionThreads::ConnectionThreads(std::function<void(int fd)> serve) : impl_(std::make_unique<Impl>()) {
  impl_->serve = std::move(serve);
  impl_->listener = listen_loopback();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectionThreads::~ConnectionThreads() {
  stop();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listener.fd);
}

std::uint16_t ConnectionThreads::port() const { return impl_->listener.port; }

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
    ::shutdown(impl_->listener.fd, SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->accept_thread.join();
  // No thread is added once the accept loop has ended.
  for (auto& t : impl_->threads) t.join();
}

}  // namespace velk::testing
