#include "testing/nginx_server.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/daemon_process.h"
#include "testing/loopback_acceptor.h"
#include "testing/raw_socket.h"
#include "testing/temp_dir.h"

namespace velk::testing {

namespace {

std::filesystem::path nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("nginx is not installed (scripts/install-deps installs it)");
}

// A port nobody listens on right now; nginx binds it a moment later.
std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context);
  return listen_on_loopback(probe, 0);
}

std::string configuration(const std::filesystem::path& scratch, const std::filesystem::path& root,
                          std::uint16_t port, const std::optional<IssuedCertificate>& tls) {
  const std::string s = scratch.string();
  const std::string listen = "    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl;\n" : ";\n");
  const std::string certificate = tls ? "    ssl_certificate " + tls->certificate.string() + ";\n" +
                                            "    ssl_certificate_key " + tls->key.string() + ";\n"
                                      : "";
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " + s + "/nginx.pid;\n"
         "error_log " + s + "/error.log warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + s + "/client_body;\n"
         "  proxy_temp_path " + s + "/proxy;\n"
         "  fastcgi_temp_path " + s + "/fastcgi;\n"
         "  uwsgi_temp_path " + s + "/uwsgi;\n"
         "  scgi_temp_path " + s + "/scgi;\n"
         "  types { text/html html; text/plain txt; application/json json; }\n"
         "  default_type application/octet-stream;\n"
         "  gzip on;\n"
         "  gzip_min_length 1;\n"
         "  gzip_types text/plain application/json;\n"
         "  server {\n"
         + listen + certificate +
         "    root " + root.string() + ";\n"
         "  }\n"
         "}\n";
}

}  // namespace

struct NginxServer::Impl {
  TempDir scratch{"velk-nginx"};
  std::uint16_t port = 0;
  std::unique_ptr<DaemonProcess> process;
};

NginxServer::NginxServer(const std::filesystem::path& root, const std::optional<IssuedCertificate>& tls) : impl_(std::make_unique<Impl>()) {
  const auto program = nginx_program();
  for (int attempt = 0; attempt < 3 && !impl_->process; ++attempt) {
    impl_->port = free_port();
    impl_->scratch.write("nginx.conf", configuration(impl_->scratch.path(), root, impl_->port, tls));
    auto process = std::make_unique<DaemonProcess>(program);
    process->args({"-c", (impl_->scratch / "nginx.conf").string(), "-p", impl_->scratch.path().string() + "/"});
    process->start();
    // Up once it accepts connections; a lost race for the port ends the process instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process->running() && std::chrono::steady_clock::now() < deadline) {
      const int fd = connect_loopback(impl_->port);
      if (fd >= 0) {
        ::close(fd);
        impl_->process = std::move(process);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!impl_->process && process->running()) process->stop();
  }
  if (!impl_->process) {
    const std::string log = impl_->scratch.exists("error.log") ? impl_->scratch.read("error.log") : "";
    throw std::runtime_error("nginx did not start: " + log);
  }
}

NginxServer::~NginxServer() {
  if (impl_->process) impl_->process->stop();
}

std::uint16_t NginxServer::port() const { return impl_->port; }

}  // namespace velk::testing
