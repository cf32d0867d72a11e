#include "daemon/cloud/request_signing.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "daemon/foundation/request_signature.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::cloud {

std::atomic<std::uint64_t> NONCE_FALLBACK_COUNTER{0};

namespace {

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

std::string fallback_nonce(std::uint64_t unix_seconds) {
  std::array<unsigned char, 20> input{};
  put_big_endian(input.data(), unix_seconds, 8);
  put_big_endian(input.data() + 8, static_cast<std::uint32_t>(::getpid()), 4);
  put_big_endian(input.data() + 12, NONCE_FALLBACK_COUNTER.fetch_add(1), 8);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  return foundation::hex_text(digest, 16, false);
}

std::string generate_nonce_from(const std::filesystem::path& random_source) {
  std::array<unsigned char, 16> bytes{};
  const int fd = ::open(random_source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = read_exactly(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (ok) return foundation::hex_text(bytes.data(), bytes.size(), false);
  }
  return fallback_nonce(foundation::now_unix_seconds());
}

std::string generate_nonce() { return generate_nonce_from("/dev/urandom"); }

std::string signed_request_timestamp_now() { return std::to_string(foundation::now_unix_seconds()); }

}  // namespace velk::daemon::cloud
