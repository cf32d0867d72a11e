#include "daemon/updates/tarball_artifacts.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/updates/tarball_unpack.h"

namespace velk::daemon::updates {

using foundation::fail_message;
namespace fs = std::filesystem;

namespace {

struct TarballKind {
  std::string_view label;            // "setup-ui", "setup-ui Nginx config", "managed service-unit"
  std::array<std::string_view, 2> names;  // interchangeable; the unit bundle has one
  std::string_view artifact_kind;
};

constexpr TarballKind kSetupUi{"setup-ui", {"setup-ui", "velk-ondrel-setup-ui"}, "setup-ui-bundle"};
constexpr TarballKind kSetupUiNginx{
    "setup-ui Nginx config", {"setup-ui-nginx-config", "velk-ondrel-setup-ui-nginx-config"}, "setup-ui-nginx-config"};
constexpr TarballKind kServiceUnits{"managed service-unit", {"device-service-units", "device-service-units"}, "systemd-unit-bundle"};

bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct Unpacked {
  fs::path staging_dir;
  UpdateArtifactMetadata metadata;
  fs::path metadata_path;
};

foundation::Result<Unpacked> unpack(const TarballKind& kind, std::string_view bytes, const fs::path& staging_parent,
                                    std::string_view component) {
  Unpacked out;
  out.staging_dir = tarball_staging_dir(staging_parent, component);
  VELK_TRY(foundation::remove_dir_if_exists(out.staging_dir));
  std::error_code ec;
  fs::create_directories(out.staging_dir, ec);
  if (ec) return std::unexpected(foundation::naming_path(foundation::DaemonError::io(ec), out.staging_dir.string()));
  VELK_TRY(unpack_update_tarball(bytes, out.staging_dir));
  out.metadata_path = out.staging_dir / kArtifactMetadataFile;
  auto text = common::read_utf8_file(out.metadata_path);
  if (!text) return fail_message(fmt::format("{} update artifact is missing {}: {}", kind.label, kArtifactMetadataFile, text.error().text));
  auto metadata = common::json::parse_record<UpdateArtifactMetadata>(*text);
  if (!metadata) {
    return fail_message(fmt::format("failed to decode {} update metadata from {}: {}", kind.label, out.metadata_path.string(),
                                    metadata.error().text));
  }
  out.metadata = std::move(*metadata);
  return out;
}

foundation::Status verify_provenance(const TarballKind& kind, const UpdateArtifactMetadata& metadata,
                                     const UpdateManifestComponent& component) {
  const auto& theirs = metadata.component;
  const auto& ours = component.component;
  const auto named = [&](std::string_view name) { return std::ranges::find(kind.names, name) != kind.names.end(); };
  const auto mismatch = [&] {
    return fail_message(fmt::format("{} update artifact component '{}' does not match manifest component '{}'", kind.label, theirs, ours));
  };
  if (&kind == &kServiceUnits) {
    if (theirs != kind.names[0] || ours != kind.names[0]) return mismatch();
  } else {
    if (!named(theirs)) return fail_message(fmt::format("{} update artifact reported unexpected component '{}'", kind.label, theirs));
    if (theirs != ours && !named(ours)) return mismatch();
  }
  if (metadata.version != component.latest_version) {
    return fail_message(fmt::format("{} update artifact reported version '{}' but the manifest expected '{}'", kind.label,
                                    metadata.version, component.latest_version));
  }
  if (metadata.artifact_kind && *metadata.artifact_kind != kind.artifact_kind) {
    return fail_message(fmt::format("{} update artifact reported unsupported artifact kind '{}'", kind.label, *metadata.artifact_kind));
  }
  return {};
}

}  // namespace

fs::path tarball_staging_dir(const fs::path& staging_parent, std::string_view component) {
  std::string name(component);
  std::ranges::replace(name, '/', '-');
  return staging_parent / fmt::format("{}-{}-staged", name, foundation::now_unix_seconds());
}

foundation::Result<StagedTarball<ExtractedSetupUiArtifact>> extract_setup_ui_artifact(std::string_view bytes,
                                                                                      const fs::path& staging_parent,
                                                                                      std::string_view component) {
  auto unpacked = VELK_TRY(unpack(kSetupUi, bytes, staging_parent, component));
  ExtractedSetupUiArtifact artifact{std::move(unpacked.metadata), std::move(unpacked.metadata_path),
                                    unpacked.staging_dir / "browser", std::nullopt};
  std::error_code ec;
  if (!fs::is_directory(artifact.browser_dir, ec)) {
    return fail_message(fmt::format("setup-ui update artifact is missing browser/ content under {}", unpacked.staging_dir.string()));
  }
  if (auto nginx = unpacked.staging_dir / kSetupUiNginxEntry; is_regular_entry(nginx)) artifact.nginx_config_path = nginx;
  return StagedTarball<ExtractedSetupUiArtifact>{std::move(unpacked.staging_dir), std::move(artifact)};
}

foundation::Result<StagedTarball<ExtractedSetupUiNginxConfigArtifact>> extract_setup_ui_nginx_config_artifact(
    std::string_view bytes, const fs::path& staging_parent, std::string_view component) {
  auto unpacked = VELK_TRY(unpack(kSetupUiNginx, bytes, staging_parent, component));
  auto config = unpacked.staging_dir / kSetupUiNginxEntry;
  if (!is_regular_entry(config)) return fail_message(fmt::format("setup-ui Nginx config update artifact is missing {}", config.string()));
  return StagedTarball<ExtractedSetupUiNginxConfigArtifact>{
      std::move(unpacked.staging_dir), {std::move(unpacked.metadata), std::move(unpacked.metadata_path), std::move(config)}};
}

foundation::Result<StagedTarball<ExtractedManagedServiceUnitArtifact>> extract_managed_service_unit_artifact(
    std::string_view bytes, const fs::path& staging_parent, std::string_view component) {
  auto unpacked = VELK_TRY(unpack(kServiceUnits, bytes, staging_parent, component));
  const auto systemd = unpacked.staging_dir / "systemd";
  ExtractedManagedServiceUnitArtifact artifact{std::move(unpacked.metadata), std::move(unpacked.metadata_path),
                                               systemd / "velk-ondrel-daemon.service", systemd / "velk-ondrel-local-api.service",
                                               systemd / "velk-ondrel-ble.service"};
  for (const auto* unit : {&artifact.daemon_unit_path, &artifact.local_api_unit_path, &artifact.ble_unit_path}) {
    if (!is_regular_entry(*unit)) return fail_message(fmt::format("managed service-unit update artifact is missing {}", unit->string()));
  }
  return StagedTarball<ExtractedManagedServiceUnitArtifact>{std::move(unpacked.staging_dir), std::move(artifact)};
}

foundation::Status verify_setup_ui_artifact_provenance(const UpdateArtifactMetadata& metadata, const UpdateManifestComponent& component) {
  return verify_provenance(kSetupUi, metadata, component);
}

foundation::Status verify_setup_ui_nginx_config_artifact_provenance(const UpdateArtifactMetadata& metadata,
                                                                    const UpdateManifestComponent& component) {
  return verify_provenance(kSetupUiNginx, metadata, component);
}

foundation::Status verify_managed_service_unit_artifact_provenance(const UpdateArtifactMetadata& metadata,
                                                                   const UpdateManifestComponent& component) {
  return verify_provenance(kServiceUnits, metadata, component);
}

}  // namespace velk::daemon::updates
