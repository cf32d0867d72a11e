#pragma once
// A stand-in for the server that publishes update manifests and artifacts: scripted bodies and
// statuses per path over plain HTTP on 127.0.0.1, with two TLS fronts (two https ports) whose
// certificate, from the caller's test CA, names 127.0.0.1 and localhost. Requests are counted
// per path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_ca.h"

namespace velk::testing {

struct FakeUpdateAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // In place of `body`: this many bytes of generated_update_bytes, sent with a Content-Length
  // without ever being held whole; or, with `endless`, chunks of them until the client goes.
  std::uint64_t generated_bytes = 0;
  bool endless = false;

  static FakeUpdateAnswer redirect(std::string location, int status = 302);
  static FakeUpdateAnswer generated(std::uint64_t bytes);
  static FakeUpdateAnswer endless_body();
};

// The generated body: one 64 KiB block of seeded random bytes, repeated. Piece `[offset, offset +
// size)` of it, and the SHA-256 (lower-case hex) of its first `bytes`.
std::string generated_update_bytes(std::uint64_t offset, std::size_t size);
std::string generated_update_sha256(std::uint64_t bytes);

class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(const TestCa& ca, std::uint16_t http_port = 0);
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "https://{host}:{port}{path}" on the first TLS front, or on the second with `second_port`.
  std::string https_url(const std::string& path, const std::string& host = "127.0.0.1", bool second_port = false) const;
  std::string http_url(const std::string& path) const;

  // The answer for every GET of `path`; 404 for paths without one.
  void serve(const std::string& path, FakeUpdateAnswer answer);
  // An answer for the next GET of `path` only, taken before the standing one.
  void serve_once(const std::string& path, FakeUpdateAnswer answer);

  int request_count(const std::string& path) const;
  // The header fields of the latest request of `path`, names in lower case.
  std::map<std::string, std::string> last_headers(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
