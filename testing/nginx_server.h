#pragma once
// Debian's nginx in the foreground with a private configuration: it serves a folder on a free
// loopback port, with gzip for text, until destroyed. The real HTTP server of forwarding tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "testing/test_ca.h"

namespace velk::testing {

class NginxServer {
 public:
  // Throws std::runtime_error when nginx is missing or does not come up.
  // With `tls`, the port speaks https with that certificate.
  explicit NginxServer(const std::filesystem::path& root, const std::optional<IssuedCertificate>& tls = std::nullopt);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
