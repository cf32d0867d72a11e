#pragma once
// The update manifest: what the device could install, read from a plain JSON document or from a
// signed envelope around one, with the trust verdict of how it was read.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

struct UpdateManifestComponent {
  std::string component;
  std::string latest_version;
  std::optional<std::string> artifact_url;
  std::optional<std::string> sha256;
  std::optional<std::string> artifact_signature;
  std::optional<std::string> notes;
  bool operator==(const UpdateManifestComponent&) const = default;
};

struct UpdateManifest {
  std::optional<std::uint16_t> schema_version;
  std::optional<std::uint64_t> generated_at_unix;
  std::optional<std::string> channel;
  std::vector<UpdateManifestComponent> components;
  bool operator==(const UpdateManifest&) const = default;
};

struct SignedUpdateManifestEnvelope {
  std::string payload;
  std::string signature;
  std::optional<std::string> algorithm;
  std::optional<std::string> key_id;
  bool operator==(const SignedUpdateManifestEnvelope&) const = default;
};

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
using Ed25519PublicKey = std::array<unsigned char, kEd25519PublicKeyBytes>;

struct ManifestTrust {
  std::string verdict;
  std::optional<std::string> signing_key_id;
  std::string summary;
  std::vector<std::string> warnings;
  bool operator==(const ManifestTrust&) const = default;
};

struct LoadedUpdateManifest {
  UpdateManifest manifest;
  std::optional<Ed25519PublicKey> verifying_key;  // only when verified
  ManifestTrust trust;
};

struct ManifestLoadFailure {
  std::string message;
  std::optional<std::string> manifest_trust;  // none when the document was never read
  bool operator==(const ManifestLoadFailure&) const = default;
};

using ManifestLoadResult = std::expected<LoadedUpdateManifest, ManifestLoadFailure>;

// The verdict of a status that never loaded a manifest.
std::string default_manifest_trust();

// Strict readers of the two document forms; a failure is `Json`, its detail() the JSON reader's text.
foundation::Result<UpdateManifest> parse_update_manifest(std::string_view bytes);
foundation::Result<SignedUpdateManifestEnvelope> parse_signed_manifest_envelope(std::string_view bytes);

// The text of a trust key file: trimmed Base64 of a 32-byte Ed25519 point. `shown` names the
// file in the failure texts.
std::expected<Ed25519PublicKey, ManifestLoadFailure> decode_update_trust_key(std::string_view text, std::string_view shown);

// The envelope's payload, trimmed and Base64-decoded.
std::expected<std::string, ManifestLoadFailure> decode_signed_manifest_payload(std::string_view payload);

// Checks the envelope against the trust key file and reads the signed manifest.
ManifestLoadResult verify_signed_update_manifest(const SignedUpdateManifestEnvelope& envelope,
                                                 const std::filesystem::path& trust_key_path);

// Reads the document (the manifest bytes as fetched or read) and gives its verdict.
ManifestLoadResult read_update_manifest_document(std::string_view source, std::string_view bytes,
                                                 const std::optional<std::filesystem::path>& trust_key_path);

// The most a manifest document may hold, fetched or read: more fails with "update manifest from
// {source} exceeds 1 MiB" and no verdict, before anything is parsed.
inline constexpr std::size_t kUpdateManifestCap = std::size_t{1} << 20;

// Fetches (https) or reads (local path) the manifest and decides its trust. Blocking.
ManifestLoadResult load_update_manifest(std::string_view source, const std::optional<std::filesystem::path>& trust_key_path,
                                        std::chrono::milliseconds timeout);

}  // namespace velk::daemon::updates

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateManifestComponent> {
  static constexpr std::string_view name = "UpdateManifestComponent";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateManifestComponent;
    return std::tuple{required("component", &T::component),
                      required("latestVersion", &T::latest_version),
                      optional("artifactUrl", &T::artifact_url),
                      optional("sha256", &T::sha256),
                      optional("artifactSignature", &T::artifact_signature),
                      optional("notes", &T::notes)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::updates::UpdateManifest> {
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::UpdateManifest;
    return std::tuple{optional("schemaVersion", &T::schema_version),
                      optional("generatedAtUnix", &T::generated_at_unix),
                      optional("channel", &T::channel),
                      defaulted("components", &T::components)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::updates::SignedUpdateManifestEnvelope> {
  static constexpr std::string_view name = "SignedUpdateManifestEnvelope";
  static constexpr bool objects_only = true;
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::updates::SignedUpdateManifestEnvelope;
    return std::tuple{required("payload", &T::payload),
                      required("signature", &T::signature),
                      optional("algorithm", &T::algorithm),
                      optional("keyId", &T::key_id)};
  }
};
