#pragma once
// Proof that an artifact's bytes are the ones the manifest names: its SHA-256 and, under a
// verified manifest, its Ed25519 signature.

#include <optional>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/update_manifest.h"

namespace velk::daemon::updates {

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// `expected` is trimmed and lower-cased, nothing else; any other text simply does not match.
foundation::Status verify_update_artifact_sha256(std::string_view bytes, std::string_view expected);
// The same check for a SHA-256 already computed (lower-case hex), as the download computes it.
foundation::Status verify_update_artifact_digest(std::string_view sha256_hex, std::string_view expected);

// Without a verifying key (the manifest was not verified) there is nothing to check.
foundation::Status verify_update_artifact_signature(std::string_view bytes, const UpdateManifestComponent& component,
                                                    const std::optional<Ed25519PublicKey>& verifying_key);

}  // namespace velk::daemon::updates
