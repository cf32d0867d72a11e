#pragma once
// The device signature of a cloud request: body hash, nonce, timestamp and HMAC-SHA256 over the
// canonical text. The application tunnel signs its upgrade request the same way.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::daemon::cloud {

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

// 16 random bytes from /dev/urandom as 32 lower-case hex digits; without them, the fallback.
std::string generate_nonce();

// The same, reading `random_source` instead of /dev/urandom.
std::string generate_nonce_from(const std::filesystem::path& random_source);

// The nonce made without randomness: the first 16 bytes of SHA-256 over the time (big-endian
// u64), the process id (big-endian u32) and the counter's value before its increment (big-endian u64).
std::string fallback_nonce(std::uint64_t unix_seconds);

// Only the nonce fallback uses it; it lives for the process and only grows.
extern std::atomic<std::uint64_t> NONCE_FALLBACK_COUNTER;

// The current Unix time in whole seconds as decimal digits ("0" before 1970).
std::string signed_request_timestamp_now();

}  // namespace velk::daemon::cloud
