#include "daemon/updates/update_status_builder.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/foundation/version.h"
#include "daemon/updates/artifact_metadata.h"
#include "daemon/updates/update_components.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {
namespace {

using Kind = UpdateComponentKind;

std::optional<Kind> kind_of(std::string_view name) { return update_component_kind(name); }

std::optional<std::string> program_version(const std::filesystem::path& program, const InstalledComponentPaths& paths) {
  auto text = query_program_version(program.string(), paths.version_time_limit);
  if (!text) return std::nullopt;
  return foundation::first_non_empty_line(*text);
}

std::optional<std::string> installed_version(Kind kind, const std::optional<std::string>& ondrel_version,
                                             const InstalledComponentPaths& paths) {
  switch (kind) {
    case Kind::Daemon:
      // A daemon binary that does not answer "--version" is taken to be this build.
      return program_version(paths.daemon_binary, paths).value_or(std::string(foundation::kDaemonVersion));
    case Kind::AgentRuntime:
      return ondrel_version;
    case Kind::LocalApi:
      return program_version(paths.local_api_binary, paths);
    case Kind::Ble:
      return program_version(paths.ble_binary, paths);
    case Kind::DiscoveryHelper:
      return program_version(paths.local_discovery_helper, paths);
    case Kind::SetupUi:
      return installed_artifact_version(paths.setup_ui_root / "velk-artifact.json");
    case Kind::SetupUiNginxConfig:
      return installed_artifact_version(setup_ui_nginx_config_metadata_path(paths.setup_ui_nginx_config));
    case Kind::ServiceUnits:
      return installed_artifact_version(paths.managed_unit_dir / "velk-ondrel-managed-units.json");
  }
  return std::nullopt;
}

bool installed_without_version(Kind kind, const InstalledComponentPaths& paths) {
  std::error_code ec;
  switch (kind) {
    case Kind::DiscoveryHelper:
      return std::filesystem::is_regular_file(paths.local_discovery_helper, ec);
    case Kind::SetupUi:
      return std::filesystem::exists(paths.setup_ui_root, ec);
    case Kind::SetupUiNginxConfig:
      return std::filesystem::exists(paths.setup_ui_nginx_config, ec);
    case Kind::ServiceUnits:
      return std::ranges::all_of(
          std::array{"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"},
          [&](const char* unit) {
            std::error_code unit_ec;
            return std::filesystem::is_regular_file(paths.managed_unit_dir / unit, unit_ec);
          });
    default:
      return false;
  }
}

bool has_text(const std::optional<std::string>& value) {
  return value && !foundation::trim_whitespace(*value).empty();
}

}  // namespace

bool newer_version_advertised(std::string_view current, std::string_view latest) {
  const auto have = foundation::version_parts(current);
  const auto want = foundation::version_parts(latest);
  if (have.empty() || want.empty()) return false;
  for (std::size_t i = 0; i < std::max(have.size(), want.size()); ++i) {
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < want.size() ? want[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

bool is_supported_update_component(std::string_view name) { return kind_of(name).has_value(); }

UpdateStatus unconfigured_update_status(std::uint64_t checked_at_unix) {
  UpdateStatus status;
  status.checked_at_unix = checked_at_unix;
  status.status = "unconfigured";
  status.summary = "Update metadata is unavailable because no manifest source is configured.";
  status.manifest_trust = "unknown";
  status.note = "Set VELK_ONDREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON file.";
  return status;
}

UpdateStatus manifest_error_update_status(std::uint64_t checked_at_unix, const std::string& manifest_source,
                                          const std::string& detail, const std::optional<std::string>& verdict,
                                          std::string note) {
  UpdateStatus status;
  status.checked_at_unix = checked_at_unix;
  status.manifest_source = manifest_source;
  status.status = "error";
  status.summary = detail;
  status.manifest_trust = verdict.value_or("error");
  status.trust_summary = detail;
  status.warnings = {detail};
  status.note = std::move(note);
  return status;
}

UpdateStatus build_update_status(std::string_view manifest_source, std::uint64_t checked_at_unix,
                                 const std::vector<UpdateManifestComponent>& components, const ManifestTrust& trust,
                                 const std::optional<std::string>& ondrel_version, const InstalledComponentPaths& paths) {
  UpdateStatus status;
  status.version = 1;
  status.checked_at_unix = checked_at_unix;
  status.manifest_source = std::string(manifest_source);
  status.manifest_trust = trust.verdict;
  status.signing_key_id = trust.signing_key_id;
  status.trust_summary = trust.summary;
  status.warnings = trust.warnings;
  std::size_t available = 0;
  for (const auto& component : components) {
    const auto kind = kind_of(component.component);
    UpdateComponentStatus row;
    row.component = component.component;
    if (kind) row.current_version = installed_version(*kind, ondrel_version, paths);
    row.latest_version = component.latest_version;
    if (row.current_version) {
      row.available = newer_version_advertised(*row.current_version, component.latest_version);
    } else {
      row.available = kind && installed_without_version(*kind, paths);
    }
    row.artifact_url = component.artifact_url;
    if (has_text(component.sha256)) {
      row.integrity = "sha256";
      if (trust.verdict == "verified") row.integrity += "+signed-manifest";
      if (kind) row.integrity += "+artifact-provenance";
    } else {
      row.integrity = "missing";
      if (has_text(component.artifact_url)) {
        status.warnings.push_back(
            fmt::format("Update manifest component '{}' is missing sha256 integrity metadata.", component.component));
      }
    }
    row.notes = component.notes;
    if (row.available) ++available;
    status.components.push_back(std::move(row));
  }
  status.status = available > 0 ? "update-available" : "current";
  status.summary = trust.summary + " " + update_count_sentence(available);
  return status;
}

}  // namespace velk::daemon::updates
