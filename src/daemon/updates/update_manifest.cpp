#include "daemon/updates/update_manifest.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::updates {
namespace {

constexpr std::string_view kRejected = "rejected";
constexpr std::string_view kUnsigned = "unsigned";
constexpr std::string_view kSignatureUnverified = "signature-unverified";
constexpr std::size_t kEd25519SignatureBytes = 64;

std::unexpected<ManifestLoadFailure> fail(std::string message, std::optional<std::string_view> verdict) {
  return std::unexpected(ManifestLoadFailure{std::move(message), verdict ? std::optional<std::string>(*verdict) : std::nullopt});
}

template <class T>
foundation::Result<T> parse_document(std::string_view bytes) {
  auto parsed = common::json::parse_record<T>(bytes);
  if (!parsed) return foundation::fail(foundation::DaemonError::json(std::move(parsed.error().text)));
  return std::move(*parsed);
}

// Keys go through the constant-time coder, the signed documents through the table coder.
template <auto decode = foundation::base64_decode>
std::expected<std::string, std::string> decode_trimmed_base64(std::string_view text) {
  auto decoded = decode(foundation::trim_whitespace(text));
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

bool names_ed25519(std::string_view algorithm) {
  constexpr std::string_view expected = "ed25519";
  return algorithm.size() == expected.size() &&
         std::equal(algorithm.begin(), algorithm.end(), expected.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::expected<Ed25519PublicKey, ManifestLoadFailure> read_trust_key(const std::filesystem::path& path) {
  auto text = common::read_utf8_file(path);
  if (!text) {
    return fail(fmt::format("failed to read update manifest public key from {}: {}", path.string(), text.error().reason),
                kRejected);
  }
  return decode_update_trust_key(*text, path.string());
}

}  // namespace

std::string default_manifest_trust() { return "unknown"; }

foundation::Result<UpdateManifest> parse_update_manifest(std::string_view bytes) {
  return parse_document<UpdateManifest>(bytes);
}

foundation::Result<SignedUpdateManifestEnvelope> parse_signed_manifest_envelope(std::string_view bytes) {
  return parse_document<SignedUpdateManifestEnvelope>(bytes);
}

std::expected<Ed25519PublicKey, ManifestLoadFailure> decode_update_trust_key(std::string_view text, std::string_view shown) {
  auto bytes = decode_trimmed_base64<foundation::secret_base64_decode>(text);
  if (!bytes) return fail(fmt::format("failed to decode base64 update manifest public key from {}: {}", shown, bytes.error()), kRejected);
  if (bytes->size() != kEd25519PublicKeyBytes) {
    return fail(fmt::format("update manifest public key at {} must decode to exactly 32 bytes", shown), kRejected);
  }
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return fail(fmt::format("invalid ed25519 update manifest public key at {}: not a valid curve point", shown), kRejected);
  }
  return key;
}

std::expected<std::string, ManifestLoadFailure> decode_signed_manifest_payload(std::string_view payload) {
  auto decoded = decode_trimmed_base64(payload);
  if (!decoded) return fail("failed to decode signed update manifest payload: " + decoded.error(), kRejected);
  return std::move(*decoded);
}

ManifestLoadResult verify_signed_update_manifest(const SignedUpdateManifestEnvelope& envelope,
                                                 const std::filesystem::path& trust_key_path) {
  if (envelope.algorithm && !names_ed25519(*envelope.algorithm)) {
    return fail(fmt::format("unsupported update manifest signature algorithm '{}'", *envelope.algorithm), kRejected);
  }
  auto payload = decode_signed_manifest_payload(envelope.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto signature = decode_trimmed_base64(envelope.signature);
  if (!signature) return fail("failed to decode update manifest signature: " + signature.error(), kRejected);
  if (signature->size() != kEd25519SignatureBytes) {
    return fail(fmt::format("invalid update manifest signature length: expected {} bytes, got {}", kEd25519SignatureBytes,
                            signature->size()),
                kRejected);
  }
  auto key = read_trust_key(trust_key_path);
  if (!key) return std::unexpected(std::move(key.error()));
  if (sodium_init() < 0) return fail("update manifest signature verification failed: libsodium is unavailable", kRejected);
  // libsodium refuses a signature whose S half is not reduced, as the strict check requires.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  key->data()) != 0) {
    return fail("update manifest signature verification failed: signature does not match", kRejected);
  }
  auto manifest = parse_update_manifest(*payload);
  if (!manifest) return fail("failed to decode verified update manifest payload: " + manifest.error().detail(), kRejected);
  ManifestTrust trust{.verdict = "verified",
                      .signing_key_id = envelope.key_id,
                      .summary = envelope.key_id ? fmt::format("Verified signed update manifest with key {}.", *envelope.key_id)
                                                 : std::string("Verified signed update manifest."),
                      .warnings = {}};
  return LoadedUpdateManifest{std::move(*manifest), *key, std::move(trust)};
}

ManifestLoadResult read_update_manifest_document(std::string_view source, std::string_view bytes,
                                                 const std::optional<std::filesystem::path>& trust_key_path) {
  auto envelope = parse_signed_manifest_envelope(bytes);
  if (trust_key_path) {
    if (!envelope) {
      return fail("signed update manifest verification is enabled, but the manifest is not a valid signed envelope: " +
                      envelope.error().detail(),
                  kRejected);
    }
    return verify_signed_update_manifest(*envelope, *trust_key_path);
  }
  if (envelope) {
    auto payload = decode_signed_manifest_payload(envelope->payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto manifest = parse_update_manifest(*payload);
    if (!manifest) {
      return fail(fmt::format("failed to decode signed update manifest payload from {}: {}", source, manifest.error().detail()),
                  kSignatureUnverified);
    }
    ManifestTrust trust{
        .verdict = std::string(kSignatureUnverified),
        .signing_key_id = envelope->key_id,
        .summary = "Signed update manifest was loaded without signature verification because no trust key is configured.",
        .warnings = {"Manifest signature was not verified because VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH is unset."}};
    return LoadedUpdateManifest{std::move(*manifest), std::nullopt, std::move(trust)};
  }
  auto manifest = parse_update_manifest(bytes);
  if (!manifest) return fail(fmt::format("failed to decode update manifest from {}: {}", source, manifest.error().detail()), kUnsigned);
  ManifestTrust trust{
      .verdict = std::string(kUnsigned),
      .signing_key_id = std::nullopt,
      .summary = "Unsigned update manifest was loaded because no trust key is configured.",
      .warnings = {"Manifest signature verification is disabled until VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH is configured."}};
  return LoadedUpdateManifest{std::move(*manifest), std::nullopt, std::move(trust)};
}

}  // namespace velk::daemon::updates
