#pragma once
// A TLS front on its own loopback port: it terminates TLS with a given certificate and relays
// the plain bytes to a fake server's port, so any fake can be reached over https/wss.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace velk::testing {

class TlsFront {
 public:
  TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key, std::uint16_t target_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
