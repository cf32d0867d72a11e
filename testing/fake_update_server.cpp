#include "testing/fake_update_server.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing/loopback_server.h"
#include "testing/tls_front.h"

namespace velk::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

FakeUpdateAnswer FakeUpdateAnswer::redirect(std::string location, int status) {
  return FakeUpdateAnswer{status, "", {{"Location", std::move(location)}}};
}

struct FakeUpdateServer::Impl {
  mutable std::mutex mu;
  std::map<std::string, FakeUpdateAnswer> standing;
  std::map<std::string, std::deque<FakeUpdateAnswer>> once;
  std::map<std::string, int> counts;
  std::map<std::string, std::map<std::string, std::string>> headers;
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<TlsFront> front;
  std::unique_ptr<TlsFront> second_front;

  FakeUpdateAnswer answer(const std::string& path, std::map<std::string, std::string> fields) {
    std::lock_guard lock(mu);
    ++counts[path];
    headers[path] = std::move(fields);
    if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
      FakeUpdateAnswer next = std::move(it->second.front());
      it->second.pop_front();
      return next;
    }
    if (auto it = standing.find(path); it != standing.end()) return it->second;
    return FakeUpdateAnswer{404, "not found", {}};
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      const std::string target(req.target());
      std::map<std::string, std::string> fields;
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        fields[name] = std::string(field.value());
      }
      const FakeUpdateAnswer reply = answer(target.substr(0, target.find('?')), std::move(fields));
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "fake-update-server");
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeUpdateServer::FakeUpdateServer(const TestCa& ca, std::uint16_t http_port) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<LoopbackServer>(http_port, [this](tcp::socket& socket) { impl_->serve(socket); });
  const auto certificate = ca.issue_server_certificate("fake-update-server", {"localhost"}, {"127.0.0.1"});
  impl_->front = std::make_unique<TlsFront>(certificate.certificate, certificate.key, impl_->server->port());
  impl_->second_front = std::make_unique<TlsFront>(certificate.certificate, certificate.key, impl_->server->port());
}

FakeUpdateServer::~FakeUpdateServer() {
  impl_->front.reset();
  impl_->second_front.reset();
  impl_->server->stop();
}

std::string FakeUpdateServer::https_url(const std::string& path, const std::string& host, bool second_port) const {
  const auto port = (second_port ? impl_->second_front : impl_->front)->port();
  return "https://" + host + ":" + std::to_string(port) + path;
}

std::string FakeUpdateServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->port()) + path;
}

void FakeUpdateServer::serve(const std::string& path, FakeUpdateAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->standing[path] = std::move(answer);
}

void FakeUpdateServer::serve_once(const std::string& path, FakeUpdateAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->once[path].push_back(std::move(answer));
}

int FakeUpdateServer::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, std::string> FakeUpdateServer::last_headers(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->headers.find(path);
  return it == impl_->headers.end() ? std::map<std::string, std::string>{} : it->second;
}

}  // namespace velk::testing
