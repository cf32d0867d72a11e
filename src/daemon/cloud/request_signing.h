#pragma once
// The nonce and timestamp of a signed cloud request; the signature itself is the foundation's
// compute_request_signature.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::daemon::cloud {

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
