#include "testing/tls_front.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/connection_threads.h"
#include "testing/raw_socket.h"

namespace velk::testing {

struct TlsFront::Impl {
  SSL_CTX* context = nullptr;
  std::uint16_t target_port = 0;
  std::unique_ptr<ConnectionThreads> connections;

  void relay(int client) {
    // OpenSSL writes with write(2): a peer that went away must give EPIPE, not kill the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    const int target = SSL_accept(ssl) == 1 ? connect_loopback(target_port) : -1;
    if (target >= 0) {
      connections->track(target);
      // An end without a TLS failure is closed as TLS closes: with close_notify.
      if (pump(ssl, client, target)) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::shutdown(client, SHUT_RDWR);
    if (target >= 0) ::shutdown(target, SHUT_RDWR);
  }

  // One thread per connection moves bytes both ways; SSL is never used from two threads. True
  // when it ended as one side closed (the server's end of stream, the client's close_notify),
  // false on a failure.
  static bool pump(SSL* ssl, int client, int target) {
    char buf[16 * 1024];
    for (;;) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return false;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(target, buf, sizeof buf, 0);
          if (n == 0) return true;
          if (n < 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return false;
          continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
      if (!send_all(target, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
  }
};

TlsFront::TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key,
                   std::uint16_t target_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->context = SSL_CTX_new(TLS_server_method());
  if (!impl_->context || SSL_CTX_use_certificate_chain_file(impl_->context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (impl_->context) SSL_CTX_free(impl_->context);
    throw std::runtime_error("TLS front: cannot load " + certificate.string());
  }
  impl_->target_port = target_port;
  impl_->connections = std::make_unique<ConnectionThreads>([impl = impl_.get()](int fd) { impl->relay(fd); });
}

TlsFront::~TlsFront() {
  impl_->connections.reset();
  SSL_CTX_free(impl_->context);
}

std::uint16_t TlsFront::port() const { return impl_->connections->port(); }

}  // namespace velk::testing
