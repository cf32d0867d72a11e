#pragma once
// A fake of the model providers' catalog endpoints: an HTTP server on 127.0.0.1 in its own
// thread that answers OpenAI-style, Google, Azure deployment and Ollama model lists, records
// every request (target, headers), and can be scripted to fail, redirect or demand a key.
//
//   FakeCatalog catalog;
//   catalog.serve_models("/v1/models", CatalogStyle::OpenAi, {"gpt-a", "gpt-b"});
//   catalog.require_header("/v1/models", "Authorization", "Bearer sk-test");
//   ... point the provider's base URL at catalog.base_url() + "/v1" ...
//   EXPECT_EQ(catalog.requests_on("/v1/models").size(), 1u);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::testing {

enum class CatalogStyle {
  OpenAi,  // {"object":"list","data":[{"id":...}]}
  Google,  // {"models":[{"name":"models/...","displayName":...}]}
  Azure,   // {"object":"list","data":[{"id":...,"model":...}]} (deployments)
  Ollama,  // the OpenAI-compatible list an Ollama server gives at /v1/models
};

struct FakeCatalogResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // left out when empty
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop_connection = false;  // the request is read, then the connection closed unanswered

  static FakeCatalogResponse json(int status, std::string body);
  static FakeCatalogResponse redirect(int status, std::string location);
  static FakeCatalogResponse dropped();
};

struct FakeCatalogRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without its query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first one
};

class FakeCatalog {
 public:
  // Listens on 127.0.0.1 at `port` (0: any free port) until destroyed.
  explicit FakeCatalog(std::uint16_t port = 0);
  ~FakeCatalog();
  FakeCatalog(const FakeCatalog&) = delete;
  FakeCatalog& operator=(const FakeCatalog&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // GET `path` (any query) answers `models` in the style's form.
  void serve_models(std::string path, CatalogStyle style, std::vector<std::string> models);
  // Requests on `path` without this exact header value get 401 with an OpenAI-like error body.
  void require_header(std::string path, std::string name, std::string value);
  // The next request on `path` gets `response` (queued in order), before the served models.
  void script(std::string path, FakeCatalogResponse response);
  // Every request on `path` that no script claims gets `response`.
  void set_response(std::string path, FakeCatalogResponse response);

  std::vector<FakeCatalogRequest> requests() const;
  std::vector<FakeCatalogRequest> requests_on(std::string_view path) const;
  void clear_requests();

  // The JSON body of a model list in one style.
  static std::string models_body(CatalogStyle style, const std::vector<std::string>& models);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
