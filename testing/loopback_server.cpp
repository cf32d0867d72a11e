#include "testing/loopback_server.h"

#include <cstdlib>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>

#include "testing/loopback_acceptor.h"

namespace velk::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  Serve serve;
  std::thread accept_thread;

  struct Connection {
    tcp::socket socket;
    std::thread thread;
    std::atomic<bool> done{false};  // set under mu, with the socket closed
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  };

  std::mutex mu;
  bool stopping = false;
  std::vector<std::shared_ptr<Connection>> connections;

  void accept_loop() {
    for (;;) {
      boost::beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      std::erase_if(connections, [](const std::shared_ptr<Connection>& c) {
        if (!c->done) return false;
        c->thread.join();
        return true;
      });
      auto connection = std::make_shared<Connection>(std::move(socket));
      connection->thread = std::thread([this, connection] {
        serve(connection->socket);
        // Under the lock: stop() shuts down only descriptors still open, so it never meets one
        // being closed, nor a number that another connection has taken over since.
        std::lock_guard lock(mu);
        boost::beast::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
        connection->done = true;
      });
      connections.push_back(std::move(connection));
    }
  }
};

LoopbackServer::LoopbackServer(std::uint16_t port, Serve serve) : impl_(std::make_unique<Impl>()) {
  impl_->serve = std::move(serve);
  impl_->port = listen_on_loopback(impl_->acceptor, port);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::stop() {
  std::vector<std::shared_ptr<Impl::Connection>> connections;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    connections = impl_->connections;
    // Wakes the blocking accept and every blocking read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : connections) {
      if (!c->done) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    }
  }
  impl_->accept_thread.join();
  for (auto& c : connections) c->thread.join();
}

std::string read_raw_head(tcp::socket& socket, boost::beast::flat_buffer& buffer, boost::beast::error_code& ec) {
  for (;;) {
    std::string head = boost::beast::buffers_to_string(buffer.data());
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      head.resize(end + 4);
      return head;
    }
    const std::size_t n = socket.read_some(buffer.prepare(16 * 1024), ec);
    if (ec) return {};
    buffer.commit(n);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace velk::testing
