#include "testing/update_signing.h"

#include <sodium.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "daemon/foundation/base64.h"

namespace velk::testing {

Ed25519KeyPair make_ed25519_key_pair() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  Ed25519KeyPair pair{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pair.public_key.data()),
                      reinterpret_cast<unsigned char*>(pair.secret_key.data()));
  return pair;
}

std::string ed25519_sign(const Ed25519KeyPair& key, std::string_view bytes) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(key.secret_key.data()));
  return signature;
}

std::string trust_key_file_text(std::string_view public_key) {
  return daemon::foundation::base64_encode(public_key) + "\n";
}

std::string manifest_envelope_text(std::string_view payload_base64, std::string_view signature_base64,
                                   const EnvelopeOptions& options) {
  nlohmann::ordered_json envelope;
  envelope["payload"] = payload_base64;
  envelope["signature"] = signature_base64;
  if (options.algorithm) envelope["algorithm"] = *options.algorithm;
  if (options.key_id) envelope["keyId"] = *options.key_id;
  return envelope.dump();
}

std::string signed_manifest_envelope(const Ed25519KeyPair& key, std::string_view manifest_json,
                                     const EnvelopeOptions& options) {
  using daemon::foundation::base64_encode;
  return manifest_envelope_text(base64_encode(manifest_json), base64_encode(ed25519_sign(key, manifest_json)), options);
}

}  // namespace velk::testing
