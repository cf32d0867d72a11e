#pragma once
// The installers of the update components: each puts a verified artifact in place of the device's
// files, proves that the new files work, and puts the backed-up files back when they do not. They
// return the version text recorded as the component's new current version.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/updates/program_version.h"
#include "daemon/updates/update_manifest.h"

namespace velk::daemon::updates {

inline constexpr std::string_view kManagedUnitsMetadataFile = "velk-ondrel-managed-units.json";

struct InstallerContext {
  std::string systemctl_bin;
  std::string systemd_run_bin;
  std::filesystem::path backup_dir;  // "update-backups"; also where tarballs are unpacked
  std::chrono::milliseconds version_time_limit = kVersionQueryTimeLimit;
  // Schedules the delayed restart of "velk-ondrel-daemon.service" (systemd-run, three seconds on).
  std::function<foundation::Status()> schedule_daemon_restart;
};

// Binary family: stage, prove the staged program, back up the target, rename over it, check the
// installed version, then the kind's own step; a failed check or step restores the backup.
foundation::Result<std::string> apply_runtime_daemon_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                            std::string_view bytes, const std::filesystem::path& daemon_binary);
foundation::Result<std::string> apply_managed_ondrel_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                            std::string_view bytes, const std::filesystem::path& ondrel_binary);
foundation::Result<std::string> apply_managed_service_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                             std::string_view bytes, const std::filesystem::path& binary,
                                                             const std::string& unit);
foundation::Result<std::string> apply_local_discovery_helper_update(const InstallerContext& context,
                                                                    const UpdateManifestComponent& component, std::string_view bytes,
                                                                    const std::filesystem::path& helper);

// The agent runtime's program: the first regular file of "ondrel" in the runtime's ".local/bin",
// "ondrel-agent/venv/bin" and "ondrel-agent" under the setup root's runtime tree.
foundation::Result<std::filesystem::path> find_managed_ondrel_binary(const std::filesystem::path& setup_root);

// Archive family.
foundation::Result<std::string> apply_setup_ui_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                      std::string_view bytes, const std::filesystem::path& setup_ui_root,
                                                      const std::filesystem::path& site_file);
foundation::Result<std::string> apply_setup_ui_nginx_config_update(const InstallerContext& context,
                                                                   const UpdateManifestComponent& component, std::string_view bytes,
                                                                   const std::filesystem::path& site_file);
foundation::Result<std::string> apply_managed_service_unit_update(const InstallerContext& context,
                                                                  const UpdateManifestComponent& component, std::string_view bytes,
                                                                  const std::filesystem::path& unit_dir);

}  // namespace velk::daemon::updates
