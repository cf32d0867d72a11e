#include <sys/stat.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "daemon/foundation/backup.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/service_restart.h"
#include "daemon/updates/component_installers.h"
#include "daemon/updates/service_checks.h"
#include "daemon/updates/tarball_artifacts.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

using foundation::fail_message;
using foundation::Status;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kInstalledFileMode = 0644;

bool is_existing_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status io_status(const std::error_code& ec, const fs::path& path) {
  if (!ec) return {};
  return foundation::fail(foundation::naming_path(foundation::DaemonError::io(ec), path.string()));
}

Status install_file(const fs::path& source, const fs::path& target) {
  return foundation::copy_file_contents(source, target, kInstalledFileMode, foundation::SymlinkAtTarget::Follow);
}

Status set_mode(const fs::path& path, mode_t mode) {
  std::error_code ec;
  fs::permissions(path, fs::perms(mode), ec);
  return io_status(ec, path);
}

// A file an install replaces: its backup when it had one, else it was new and goes again.
struct ReplacedFile {
  fs::path target;
  std::optional<fs::path> backup;
};

Status put_back(const ReplacedFile& file, std::optional<mode_t> mode_after_restore = std::nullopt) {
  if (!file.backup) {
    std::error_code ignored;
    fs::remove(file.target, ignored);
    return {};
  }
  VELK_TRY(foundation::restore_backup_file(*file.backup, file.target));
  if (mode_after_restore) VELK_TRY(set_mode(file.target, *mode_after_restore));
  return {};
}

// After a failed nginx proof, with the previous files back: nginx is reloaded on them again.
foundation::Result<std::string> nginx_rolled_back(const std::string& systemctl, const foundation::DaemonError& failure,
                                                  std::string_view what) {
  if (auto again = reload_and_verify_nginx(systemctl); !again) {
    return fail_message(fmt::format("{}; restored previous {} but failed to reload nginx.service during rollback: {}",
                                    failure.to_string(), what, again.error().to_string()));
  }
  return fail_message(fmt::format("{}; restored previous {} from backup", failure.to_string(), what));
}

void remove_staging(const fs::path& staging_dir) { (void)foundation::remove_dir_if_exists(staging_dir); }

}  // namespace

foundation::Result<std::string> apply_setup_ui_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                      std::string_view bytes, const fs::path& setup_ui_root, const fs::path& site_file) {
  const auto staged = VELK_TRY(extract_setup_ui_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  VELK_TRY(verify_setup_ui_artifact_provenance(artifact.metadata, component));
  const fs::path root_backup = VELK_TRY(foundation::backup_existing_directory(setup_ui_root, context.backup_dir));
  std::optional<fs::path> site_backup;
  if (is_existing_file(site_file)) site_backup = VELK_TRY(foundation::backup_existing_file(site_file, context.backup_dir, "setup-ui-nginx"));

  // Both the install and the proof are undone from the backups just made; a site file that was
  // new stays, since nginx may already read it.
  const auto restore = [&]() -> Status {
    VELK_TRY(foundation::restore_backup_directory(root_backup, setup_ui_root));
    if (site_backup) VELK_TRY(foundation::restore_backup_file(*site_backup, site_file));
    return {};
  };
  const auto install = [&]() -> Status {
    // The new tree, its metadata file included, is complete before it takes the root's place.
    VELK_TRY(foundation::replace_directory_tree(setup_ui_root, [&](const fs::path& staged) -> Status {
      VELK_TRY(foundation::copy_directory_tree(artifact.browser_dir, staged));
      return foundation::copy_file_contents(artifact.metadata_path, staged / kArtifactMetadataFile, kInstalledFileMode,
                                            foundation::SymlinkAtTarget::Replace);
    }));
    if (artifact.nginx_config_path) {
      VELK_TRY(install_file(*artifact.nginx_config_path, site_file));
      VELK_TRY(set_mode(site_file, kInstalledFileMode));
    }
    return {};
  };
  if (auto installed = install(); !installed) {
    VELK_TRY(restore());
    return fail_message(fmt::format("{}; restored previous setup UI bundle from backup", installed.error().to_string()));
  }
  if (auto reloaded = reload_and_verify_nginx(context.systemctl_bin); !reloaded) {
    VELK_TRY(restore());
    return nginx_rolled_back(context.systemctl_bin, reloaded.error(), "setup UI bundle");
  }
  remove_staging(staged.staging_dir);
  return fmt::format("velk-ondrel-setup-ui {}", artifact.metadata.version);
}

foundation::Result<std::string> apply_setup_ui_nginx_config_update(const InstallerContext& context,
                                                                   const UpdateManifestComponent& component, std::string_view bytes,
                                                                   const fs::path& site_file) {
  const auto staged = VELK_TRY(extract_setup_ui_nginx_config_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  VELK_TRY(verify_setup_ui_nginx_config_artifact_provenance(artifact.metadata, component));
  ReplacedFile site{site_file, std::nullopt};
  ReplacedFile metadata{setup_ui_nginx_config_metadata_path(site_file), std::nullopt};
  if (is_existing_file(site.target)) site.backup = VELK_TRY(foundation::backup_existing_file(site.target, context.backup_dir, "setup-ui-nginx-config"));
  if (is_existing_file(metadata.target)) {
    metadata.backup = VELK_TRY(foundation::backup_existing_file(metadata.target, context.backup_dir, "setup-ui-nginx-config-metadata"));
  }
  if (const auto folder = parent_folder(site_file); folder && !folder->empty()) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    VELK_TRY(io_status(ec, *folder));
  }
  VELK_TRY(install_file(artifact.config_path, site.target));
  VELK_TRY(install_file(artifact.metadata_path, metadata.target));
  VELK_TRY(set_mode(site.target, kInstalledFileMode));
  VELK_TRY(set_mode(metadata.target, kInstalledFileMode));
  if (auto reloaded = reload_and_verify_nginx(context.systemctl_bin); !reloaded) {
    VELK_TRY(put_back(site, kInstalledFileMode));
    VELK_TRY(put_back(metadata, kInstalledFileMode));
    return nginx_rolled_back(context.systemctl_bin, reloaded.error(), "setup UI Nginx config");
  }
  remove_staging(staged.staging_dir);
  return fmt::format("velk-ondrel-setup-ui-nginx-config {}", artifact.metadata.version);
}

foundation::Result<std::string> apply_managed_service_unit_update(const InstallerContext& context,
                                                                  const UpdateManifestComponent& component, std::string_view bytes,
                                                                  const fs::path& unit_dir) {
  const auto staged = VELK_TRY(extract_managed_service_unit_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  VELK_TRY(verify_managed_service_unit_artifact_provenance(artifact.metadata, component));
  struct Unit {
    std::string_view name;
    std::string_view label;
    const fs::path* source;
  };
  const std::array<Unit, 3> units{{{"velk-ondrel-daemon.service", "velk-ondrel-daemon-unit", &artifact.daemon_unit_path},
                                   {"velk-ondrel-local-api.service", "velk-ondrel-local-api-unit", &artifact.local_api_unit_path},
                                   {"velk-ondrel-ble.service", "velk-ondrel-ble-unit", &artifact.ble_unit_path}}};
  std::array<ReplacedFile, 4> replaced;  // the three units, then the metadata file
  for (std::size_t i = 0; i < units.size(); ++i) {
    replaced[i] = {unit_dir / units[i].name, VELK_TRY(foundation::backup_existing_file(unit_dir / units[i].name, context.backup_dir, units[i].label))};
  }
  replaced[3].target = unit_dir / kManagedUnitsMetadataFile;
  if (is_existing_file(replaced[3].target)) {
    replaced[3].backup = VELK_TRY(foundation::backup_existing_file(replaced[3].target, context.backup_dir, "velk-ondrel-managed-units-metadata"));
  }
  const auto restore = [&]() -> Status {
    for (const auto& file : replaced) VELK_TRY(put_back(file));
    return {};
  };
  const auto install = [&]() -> Status {
    std::error_code ec;
    fs::create_directories(unit_dir, ec);
    VELK_TRY(io_status(ec, unit_dir));
    for (std::size_t i = 0; i < units.size(); ++i) VELK_TRY(install_file(*units[i].source, replaced[i].target));
    VELK_TRY(install_file(artifact.metadata_path, replaced[3].target));
    for (const auto& file : replaced) VELK_TRY(set_mode(file.target, kInstalledFileMode));
    return {};
  };
  const auto restart = [&](std::string_view unit) { return foundation::restart_and_verify_service(context.systemctl_bin, std::string(unit)); };
  const auto prove = [&]() -> Status {
    VELK_TRY(reload_systemd_units(context.systemctl_bin));
    VELK_TRY(restart("velk-ondrel-local-api.service"));
    VELK_TRY(restart("velk-ondrel-ble.service"));
    if (!context.schedule_daemon_restart) return fail_message("the delayed daemon restart is not available");
    return context.schedule_daemon_restart();
  };
  const auto recover = [&]() -> Status {
    VELK_TRY(reload_systemd_units(context.systemctl_bin));
    VELK_TRY(restart("velk-ondrel-local-api.service"));
    return restart("velk-ondrel-ble.service");
  };
  if (auto installed = install(); !installed) {
    VELK_TRY(restore());
    return fail_message(fmt::format("{}; restored previous managed service units from backup", installed.error().to_string()));
  }
  if (auto proven = prove(); !proven) {
    VELK_TRY(restore());
    if (auto recovered = recover(); !recovered) {
      return fail_message(fmt::format("{}; restored previous managed service units but failed to recover active services during rollback: {}",
                                      proven.error().to_string(), recovered.error().to_string()));
    }
    return fail_message(fmt::format("{}; restored previous managed service units from backup", proven.error().to_string()));
  }
  remove_staging(staged.staging_dir);
  return fmt::format("velk-ondrel-managed-units {}", artifact.metadata.version);
}

}  // namespace velk::daemon::updates
