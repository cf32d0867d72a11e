#pragma once
// The three tarball artifacts: unpacked into a staging folder, their "velk-artifact.json" read,
// their required entries found, and their metadata checked against the manifest.

#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/artifact_metadata.h"
#include "daemon/updates/update_manifest.h"

namespace velk::daemon::updates {

inline constexpr std::string_view kArtifactMetadataFile = "velk-artifact.json";
inline constexpr std::string_view kSetupUiNginxEntry = "nginx/velk-ondrel-setup-ui.conf";

struct ExtractedSetupUiArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path browser_dir;
  std::optional<std::filesystem::path> nginx_config_path;
};

struct ExtractedSetupUiNginxConfigArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path config_path;
};

struct ExtractedManagedServiceUnitArtifact {
  UpdateArtifactMetadata metadata;
  std::filesystem::path metadata_path;
  std::filesystem::path daemon_unit_path;
  std::filesystem::path local_api_unit_path;
  std::filesystem::path ble_unit_path;
};

// The staging folder (kept for the installer, left in place after a failure) and what lies in it.
template <class Artifact>
struct StagedTarball {
  std::filesystem::path staging_dir;
  Artifact artifact;
};

// "{component}-{unix seconds}-staged" under `staging_parent`, every "/" of the name made "-".
std::filesystem::path tarball_staging_dir(const std::filesystem::path& staging_parent, std::string_view component);

// Each clears and creates tarball_staging_dir, unpacks the (already verified) bytes into it and
// reads the kind's metadata and entries.
foundation::Result<StagedTarball<ExtractedSetupUiArtifact>> extract_setup_ui_artifact(
    std::string_view bytes, const std::filesystem::path& staging_parent, std::string_view component);
foundation::Result<StagedTarball<ExtractedSetupUiNginxConfigArtifact>> extract_setup_ui_nginx_config_artifact(
    std::string_view bytes, const std::filesystem::path& staging_parent, std::string_view component);
foundation::Result<StagedTarball<ExtractedManagedServiceUnitArtifact>> extract_managed_service_unit_artifact(
    std::string_view bytes, const std::filesystem::path& staging_parent, std::string_view component);

// The metadata names the manifest's component (either name of the kind), its exact version, and
// no other artifact kind.
foundation::Status verify_setup_ui_artifact_provenance(const UpdateArtifactMetadata& metadata,
                                                       const UpdateManifestComponent& component);
foundation::Status verify_setup_ui_nginx_config_artifact_provenance(const UpdateArtifactMetadata& metadata,
                                                                    const UpdateManifestComponent& component);
foundation::Status verify_managed_service_unit_artifact_provenance(const UpdateArtifactMetadata& metadata,
                                                                   const UpdateManifestComponent& component);

}  // namespace velk::daemon::updates
