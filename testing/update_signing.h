#pragma once
// Ed25519 keys and signatures for update tests: trust key files, signed manifest envelopes and
// artifact signatures, as an update publisher makes them.

#include <optional>
#include <string>
#include <string_view>

namespace velk::testing {

struct Ed25519KeyPair {
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes (seed and public key)
};

Ed25519KeyPair make_ed25519_key_pair();

// The 64-byte detached signature of `bytes`.
std::string ed25519_sign(const Ed25519KeyPair& key, std::string_view bytes);

// The Base64 text of a trust key file.
std::string trust_key_file_text(std::string_view public_key);

struct EnvelopeOptions {
  std::optional<std::string> key_id = "test-key";
  std::optional<std::string> algorithm = "ed25519";
};

// A signed envelope around `manifest_json` (the JSON document, Base64-encoded as "payload").
std::string signed_manifest_envelope(const Ed25519KeyPair& key, std::string_view manifest_json,
                                     const EnvelopeOptions& options = {});
// The same with the envelope's texts given as they are.
std::string manifest_envelope_text(std::string_view payload_base64, std::string_view signature_base64,
                                   const EnvelopeOptions& options = {});

}  // namespace velk::testing
