#include "daemon/updates/artifact_checks.h"

#include <sodium.h>

#include <fmt/format.h>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::updates {

using foundation::fail_message;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

foundation::Status verify_update_artifact_sha256(std::string_view bytes, std::string_view expected) {
  return verify_update_artifact_digest(sha256_hex(bytes), expected);
}

foundation::Status verify_update_artifact_digest(std::string_view got, std::string_view expected) {
  std::string wanted(foundation::trim_whitespace(expected));
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (wanted != got) return fail_message(fmt::format("update artifact sha256 mismatch: expected {}, got {}", wanted, got));
  return {};
}

foundation::Status verify_update_artifact_signature(std::string_view bytes, const UpdateManifestComponent& component,
                                                    const std::optional<Ed25519PublicKey>& verifying_key) {
  if (!verifying_key) return {};
  const std::string& name = component.component;
  const std::string_view text =
      component.artifact_signature ? foundation::trim_whitespace(*component.artifact_signature) : std::string_view{};
  if (text.empty()) {
    return fail_message(fmt::format(
        "update manifest component '{}' is missing artifact_signature metadata required by the configured trust key", name));
  }
  auto signature = foundation::base64_decode(text);
  if (!signature) {
    return fail_message(
        fmt::format("failed to decode artifact signature for component '{}': {}", name, signature.error().to_string()));
  }
  if (signature->size() != crypto_sign_BYTES) {
    return fail_message(fmt::format("invalid artifact signature length for component '{}': expected {} bytes, got {}", name,
                                    crypto_sign_BYTES, signature->size()));
  }
  if (sodium_init() < 0) {
    return fail_message(fmt::format("artifact signature verification failed for component '{}': libsodium is unavailable", name));
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  verifying_key->data()) != 0) {
    return fail_message(
        fmt::format("artifact signature verification failed for component '{}': signature does not match", name));
  }
  return {};
}

}  // namespace velk::daemon::updates
