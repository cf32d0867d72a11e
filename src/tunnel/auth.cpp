#include "tunnel/auth.h"

#include <array>
#include <cerrno>
#include <random>

#include <sys/random.h>

#include "daemon/foundation/unix_time.h"

namespace velk::tunnel {

std::string body_hash(std::string_view body) { return daemon::foundation::sha256_hex_upper(body); }

std::string now_unix_seconds() { return std::to_string(daemon::foundation::now_unix_seconds()); }

std::string random_uuid_v4_hex() {
  std::array<unsigned char, 16> bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom(): the standard library's source reads the same kernel pool.
      std::random_device device;
      for (std::size_t i = done; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(device());
      done = bytes.size();
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return daemon::foundation::hex_text(bytes.data(), bytes.size(), false);
}

SignedRequestHeaders signed_request_headers(std::string_view credential, std::string_view method,
                                            std::string_view path, std::string_view body, std::string nonce,
                                            std::string timestamp) {
  SignedRequestHeaders headers;
  headers.credential = std::string(credential);
  headers.signature = compute_request_signature(credential, method, path, body_hash(body), nonce, timestamp);
  headers.nonce = std::move(nonce);
  headers.timestamp = std::move(timestamp);
  return headers;
}

SignedRequestHeaders sign_request(std::string_view credential, std::string_view method, std::string_view path,
                                  std::string_view body) {
  return signed_request_headers(credential, method, path, body, random_uuid_v4_hex(), now_unix_seconds());
}

}  // namespace velk::tunnel
