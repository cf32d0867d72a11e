#pragma once
// The update status of a loaded manifest: per advertised component what is installed, whether
// the advertised version is newer, and which integrity guarantees an update would carry. It only
// reads (runs "--version", reads metadata files, checks that files exist) and never fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/updates/program_version.h"
#include "daemon/updates/update_manifest.h"
#include "daemon/updates/update_status.h"

namespace velk::daemon::updates {

// Where the installed components lie (the daemon's settings of the same roles).
struct InstalledComponentPaths {
  std::filesystem::path daemon_binary = "/usr/local/bin/velk-daemon";
  std::filesystem::path local_api_binary = "/usr/local/bin/velk-local-api";
  std::filesystem::path ble_binary = "/usr/local/bin/velk-ble";
  std::filesystem::path local_discovery_helper = "/usr/local/sbin/configure_local_discovery.sh";
  std::filesystem::path setup_ui_root = "/var/www/velk-ondrel/setup-ui/browser";
  std::filesystem::path setup_ui_nginx_config = "/etc/nginx/sites-available/velk-ondrel-setup-ui.conf";
  std::filesystem::path managed_unit_dir = "/etc/systemd/system";
  std::chrono::milliseconds version_time_limit = kVersionQueryTimeLimit;
};

// Whether `latest` is newer than `current` by their digit groups; never when either has none.
bool newer_version_advertised(std::string_view current, std::string_view latest);

// Whether the name is one of the components the update manager knows how to install.
bool is_supported_update_component(std::string_view name);

// The status of a run without a manifest source ("unconfigured").
UpdateStatus unconfigured_update_status(std::uint64_t checked_at_unix);

// The status of a run whose manifest did not load: `detail` (already cut and redacted) as the
// summary, trust summary and only warning; the verdict that came with the failure, else "error".
UpdateStatus manifest_error_update_status(std::uint64_t checked_at_unix, const std::string& manifest_source,
                                          const std::string& detail, const std::optional<std::string>& verdict,
                                          std::string note);

// `ondrel_version`: the agent runtime version of the latest health snapshot.
UpdateStatus build_update_status(std::string_view manifest_source, std::uint64_t checked_at_unix,
                                 const std::vector<UpdateManifestComponent>& components, const ManifestTrust& trust,
                                 const std::optional<std::string>& ondrel_version, const InstalledComponentPaths& paths);

}  // namespace velk::daemon::updates
