#pragma once
// The device request signature: HMAC-SHA256 over the canonical text of a request, keyed with the
// device credential. The cloud link's signed calls and the tunnel's upgrade both use it.

#include <string>
#include <string_view>

namespace velk::daemon::foundation {

// SHA-256 of the bytes as 64 upper-case hexadecimal digits.
std::string sha256_hex_upper(std::string_view bytes);

// The five lines that are signed: method (trimmed, ASCII upper-cased), path, body hash (trimmed,
// ASCII upper-cased), nonce and timestamp, all trimmed of Unicode whitespace, joined by "\n".
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view body_hash,
                                   std::string_view nonce, std::string_view timestamp);

// HMAC-SHA256 of the canonical text keyed with the trimmed credential, 64 upper-case hex digits.
std::string compute_request_signature(std::string_view credential, std::string_view method, std::string_view path,
                                      std::string_view body_hash, std::string_view nonce,
                                      std::string_view timestamp);

// Bytes as hexadecimal digits, upper or lower case.
std::string hex_text(const unsigned char* bytes, std::size_t size, bool upper);

}  // namespace velk::daemon::foundation
