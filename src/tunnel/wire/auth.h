#pragma once
// Signing the tunnel's upgrade request with the device credential, the same way the cloud link
// signs its calls (one compute_request_signature serves both).

#include <string>
#include <string_view>

#include "daemon/foundation/request_signature.h"

namespace velk::tunnel {

using daemon::foundation::compute_request_signature;

// The four device header values, in header order.
struct SignedRequestHeaders {
  std::string credential;  // as passed in, not trimmed
  std::string signature;   // 64 upper-case hex digits
  std::string nonce;       // 32 lower-case hex digits of a random UUID version 4
  std::string timestamp;   // whole Unix seconds, decimal
};

// SHA-256 of the body as 64 upper-case hex digits.
std::string body_hash(std::string_view body);

// The current Unix time in whole seconds as decimal text ("0" before 1970), through the clock seam.
std::string now_unix_seconds();

// 16 bytes from the system's random source as a UUID version 4, 32 lower-case hex digits.
std::string random_uuid_v4_hex();

// Draws a nonce and reads the clock, then signs.
SignedRequestHeaders sign_request(std::string_view credential, std::string_view method, std::string_view path,
                                  std::string_view body);

// The same with a given nonce and timestamp.
SignedRequestHeaders signed_request_headers(std::string_view credential, std::string_view method,
                                            std::string_view path, std::string_view body, std::string nonce,
                                            std::string timestamp);

}  // namespace velk::tunnel
