#include "testing/fake_catalog.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "daemon/foundation/text.h"
#include "testing/loopback_acceptor.h"

namespace velk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

FakeCatalogResponse FakeCatalogResponse::json(int status, std::string body) {
  FakeCatalogResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
FakeCatalogResponse FakeCatalogResponse::redirect(int status, std::string location) {
  FakeCatalogResponse r;
  r.status = status;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
FakeCatalogResponse FakeCatalogResponse::dropped() {
  FakeCatalogResponse r;
  r.drop_connection = true;
  return r;
}

namespace {

}  // namespace

std::optional<std::string> FakeCatalogRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (daemon::foundation::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string FakeCatalog::models_body(CatalogStyle style, const std::vector<std::string>& models) {
  json list = json::array();
  for (const auto& model : models) {
    switch (style) {
      case CatalogStyle::OpenAi:
        list.push_back({{"id", model}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
        break;
      case CatalogStyle::Ollama:
        list.push_back({{"id", model}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "library"}});
        break;
      case CatalogStyle::Azure:
        list.push_back({{"id", model}, {"model", model}, {"object", "deployment"}, {"status", "succeeded"}});
        break;
      case CatalogStyle::Google:
        list.push_back({{"name", "models/" + model}, {"displayName", model}, {"version", "001"}});
        break;
    }
  }
  if (style == CatalogStyle::Google) return json{{"models", list}}.dump();
  return json{{"object", "list"}, {"data", list}}.dump();
}

struct FakeCatalog::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::atomic<int> active_socket{-1};

  mutable std::mutex mu;
  bool stopping = false;
  std::map<std::string, std::deque<FakeCatalogResponse>> scripts;
  std::map<std::string, FakeCatalogResponse> responses;
  std::map<std::string, std::pair<std::string, std::string>> required_headers;
  std::vector<FakeCatalogRequest> requests;

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      if (ec) continue;
      active_socket = socket.native_handle();
      serve(socket);
      active_socket = -1;
    }
  }

  FakeCatalogResponse answer(const FakeCatalogRequest& request) {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (auto it = scripts.find(request.path); it != scripts.end() && !it->second.empty()) {
      FakeCatalogResponse response = std::move(it->second.front());
      it->second.pop_front();
      return response;
    }
    if (auto it = required_headers.find(request.path); it != required_headers.end()) {
      if (request.header(it->second.first) != it->second.second) {
        return FakeCatalogResponse::json(
            401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})");
      }
    }
    if (auto it = responses.find(request.path); it != responses.end()) return it->second;
    return FakeCatalogResponse::json(404, R"({"error":{"message":"not found"}})");
  }

  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      FakeCatalogRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      const auto question = recorded.target.find('?');
      recorded.path = recorded.target.substr(0, question);
      if (question != std::string::npos) recorded.query = recorded.target.substr(question + 1);
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const FakeCatalogResponse response = answer(recorded);
      if (response.drop_connection) break;
      http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
      res.set(http::field::server, "fake-catalog");
      if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers) res.set(name, value);
      res.body() = response.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

FakeCatalog::FakeCatalog(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = listen_on_loopback(impl_->acceptor, port);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeCatalog::~FakeCatalog() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Wakes the blocking accept and a blocking read on the connection being served.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (const int fd = impl_->active_socket.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  impl_->accept_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t FakeCatalog::port() const { return impl_->port; }
std::string FakeCatalog::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeCatalog::serve_models(std::string path, CatalogStyle style, std::vector<std::string> models) {
  set_response(std::move(path), FakeCatalogResponse::json(200, models_body(style, models)));
}

void FakeCatalog::require_header(std::string path, std::string name, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->required_headers[std::move(path)] = {std::move(name), std::move(value)};
}

void FakeCatalog::script(std::string path, FakeCatalogResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(std::move(response));
}

void FakeCatalog::set_response(std::string path, FakeCatalogResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->responses[std::move(path)] = std::move(response);
}

std::vector<FakeCatalogRequest> FakeCatalog::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeCatalogRequest> FakeCatalog::requests_on(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeCatalogRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeCatalog::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace velk::testing
