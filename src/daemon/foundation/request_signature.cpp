#include "daemon/foundation/request_signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {

namespace {

void append_ascii_upper(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
}

}  // namespace

std::string hex_text(const unsigned char* bytes, std::size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex_upper(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_text(digest, sizeof digest, true);
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view body_hash,
                                   std::string_view nonce, std::string_view timestamp) {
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
  const auto key = trim_whitespace(credential);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // HMAC() hashes keys longer than the block size itself, as RFC 2104 prescribes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &mac_len);
  return hex_text(mac, mac_len, true);
}

}  // namespace velk::daemon::foundation
