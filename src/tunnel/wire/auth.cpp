#include "tunnel/wire/auth.h"

#include <array>
#include <random>

#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/unix_time.h"

namespace velk::tunnel {

std::string body_hash(std::string_view body) { return daemon::foundation::sha256_hex_upper(body); }

std::string now_unix_seconds() { return std::to_string(daemon::foundation::now_unix_seconds()); }

std::string random_uuid_v4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (!daemon::foundation::fill_random(bytes)) {
    // Neither getrandom nor /dev/urandom: the standard library's source, which may have another.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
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
