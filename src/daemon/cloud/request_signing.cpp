#include "daemon/cloud/request_signing.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::cloud {

std::atomic<std::uint64_t> NONCE_FALLBACK_COUNTER{0};

namespace {

std::string hex(const unsigned char* bytes, std::size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

void append_ascii_upper(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
}

void put_big_endian(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

// Reads exactly `size` bytes, repeating interrupted and short reads.
bool read_exactly(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string sha256_hex_upper(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest, true);
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view body_hash,
                                   std::string_view nonce, std::string_view timestamp) {
  using foundation::trim_whitespace;
  const auto m = trim_whitespace(method);
  const auto p = trim_whitespace(path);
  const auto h = trim_whitespace(body_hash);
  const auto n = trim_whitespace(nonce);
  const auto t = trim_whitespace(timestamp);
  std::string text;
  text.reserve(m.size() + p.size() + h.size() + n.size() + t.size() + 4);
  append_ascii_upper(text, m);
  text.push_back('\n');
  text.append(p);
  text.push_back('\n');
  append_ascii_upper(text, h);
  text.push_back('\n');
  text.append(n);
  text.push_back('\n');
  text.append(t);
  return text;
}

std::string compute_request_signature(std::string_view credential, std::string_view method, std::string_view path,
                                      std::string_view body_hash, std::string_view nonce,
                                      std::string_view timestamp) {
  const std::string text = canonical_request_text(method, path, body_hash, nonce, timestamp);
  const auto key = foundation::trim_whitespace(credential);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC() hashes keys longer than the block size itself, as RFC 2104 prescribes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &mac_len);
  return hex(mac, mac_len, true);
}

std::string fallback_nonce(std::uint64_t unix_seconds) {
  std::array<unsigned char, 20> input{};
  put_big_endian(input.data(), unix_seconds, 8);
  put_big_endian(input.data() + 8, static_cast<std::uint32_t>(::getpid()), 4);
  put_big_endian(input.data() + 12, NONCE_FALLBACK_COUNTER.fetch_add(1), 8);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  return hex(digest, 16, false);
}

std::string generate_nonce_from(const std::filesystem::path& random_source) {
  std::array<unsigned char, 16> bytes{};
  const int fd = ::open(random_source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = read_exactly(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (ok) return hex(bytes.data(), bytes.size(), false);
  }
  return fallback_nonce(foundation::now_unix_seconds());
}

std::string generate_nonce() { return generate_nonce_from("/dev/urandom"); }

std::string signed_request_timestamp_now() { return std::to_string(foundation::now_unix_seconds()); }

}  // namespace velk::daemon::cloud
