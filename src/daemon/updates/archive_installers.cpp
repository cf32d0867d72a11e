#include <sys/stat.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/backup.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/service_restart.h"
#include "daemon/updates/component_installers.h"
#include "daemon/updates/install_steps.h"
#include "daemon/updates/service_reloads.h"
#include "daemon/updates/tarball_artifacts.h"
#include "daemon/updates/update_paths.h"

namespace velk::daemon::updates {

using foundation::fail_message;
using foundation::Status;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kInstalledFileMode = 0644;

// A file that cannot be looked at is an error, not a new file: it would be replaced with no backup.
foundation::Result<bool> is_existing_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (common::names_nothing_there(errno)) return false;
  return foundation::io_failure(errno, path.string());
}

Status io_status(const std::error_code& ec, const fs::path& path) {
  if (!ec) return {};
  return foundation::fail(foundation::naming_path(foundation::DaemonError::io(ec), path.string()));
}

Status install_file(const fs::path& source, const fs::path& target) {
  return foundation::replace_file_with_copy(source, target, kInstalledFileMode, foundation::SymlinkAtTarget::Follow);
}

Status make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return io_status(ec, folder);
}

// A file an install replaces: its backup when it had one, else it was new and goes again.
struct ReplacedFile {
  fs::path target;
  std::optional<fs::path> backup;
};

Status back_up_if_present(ReplacedFile& file, const fs::path& backup_dir, std::string_view label) {
  if (VELK_TRY(is_existing_file(file.target))) file.backup = VELK_TRY(foundation::backup_existing_file(file.target, backup_dir, label));
  return {};
}

Status put_back(const ReplacedFile& file, mode_t mode = foundation::kRestoredFileMode) {
  if (!file.backup) {
    std::error_code ignored;
    fs::remove(file.target, ignored);
    return {};
  }
  return foundation::restore_backup_file(*file.backup, file.target, mode);
}

InstallSteps::Recovery nginx_reloaded(const std::string& systemctl) {
  return {"reload nginx.service", [&systemctl] { return reload_and_verify_nginx(systemctl); }};
}

void remove_staging(const fs::path& staging_dir) { (void)foundation::remove_dir_if_exists(staging_dir); }

}  // namespace

foundation::Result<std::string> apply_setup_ui_update(const InstallerContext& context, const UpdateManifestComponent& component,
                                                      std::string_view bytes, const fs::path& setup_ui_root, const fs::path& site_file) {
  const auto staged = VELK_TRY(extract_setup_ui_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  fs::path root_backup;
  ReplacedFile site{site_file, std::nullopt};
  return run_install_steps({
      .restored = "setup UI bundle",
      .verify = [&] { return verify_setup_ui_artifact_provenance(artifact.metadata, component); },
      .back_up = [&]() -> Status {
        root_backup = VELK_TRY(foundation::backup_existing_directory(setup_ui_root, context.backup_dir));
        return back_up_if_present(site, context.backup_dir, "setup-ui-nginx");
      },
      .install = [&]() -> Status {
        // The new tree, its metadata file included, is complete before it takes the root's place.
        VELK_TRY(foundation::replace_directory_tree(setup_ui_root, [&](const fs::path& staged) -> Status {
          VELK_TRY(foundation::copy_directory_tree(artifact.browser_dir, staged));
          return foundation::copy_file_contents(artifact.metadata_path, staged / kArtifactMetadataFile, kInstalledFileMode,
                                                foundation::SymlinkAtTarget::Replace);
        }));
        if (artifact.nginx_config_path) VELK_TRY(install_file(*artifact.nginx_config_path, site_file));
        return {};
      },
      .install_rolled_back = true,
      .prove = [&]() -> foundation::Result<std::string> {
        VELK_TRY(reload_and_verify_nginx(context.systemctl_bin));
        return fmt::format("velk-ondrel-setup-ui {}", artifact.metadata.version);
      },
      // A site file that was new stays, since nginx may already read it.
      .restore = [&]() -> Status {
        VELK_TRY(foundation::restore_backup_directory(root_backup, setup_ui_root));
        if (site.backup) VELK_TRY(put_back(site));
        return {};
      },
      .recover = nginx_reloaded(context.systemctl_bin),
      .clean_up = [&] { remove_staging(staged.staging_dir); },
  });
}

foundation::Result<std::string> apply_setup_ui_nginx_config_update(const InstallerContext& context,
                                                                   const UpdateManifestComponent& component, std::string_view bytes,
                                                                   const fs::path& site_file) {
  const auto staged = VELK_TRY(extract_setup_ui_nginx_config_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  ReplacedFile site{site_file, std::nullopt};
  ReplacedFile metadata{setup_ui_nginx_config_metadata_path(site_file), std::nullopt};
  return run_install_steps({
      .restored = "setup UI Nginx config",
      .verify = [&] { return verify_setup_ui_nginx_config_artifact_provenance(artifact.metadata, component); },
      .back_up = [&]() -> Status {
        VELK_TRY(back_up_if_present(site, context.backup_dir, "setup-ui-nginx-config"));
        return back_up_if_present(metadata, context.backup_dir, "setup-ui-nginx-config-metadata");
      },
      .install = [&]() -> Status {
        if (const auto folder = parent_folder(site_file); folder && !folder->empty()) VELK_TRY(make_folders(*folder));
        VELK_TRY(install_file(artifact.config_path, site.target));
        return install_file(artifact.metadata_path, metadata.target);
      },
      .prove = [&]() -> foundation::Result<std::string> {
        VELK_TRY(reload_and_verify_nginx(context.systemctl_bin));
        return fmt::format("velk-ondrel-setup-ui-nginx-config {}", artifact.metadata.version);
      },
      .restore = [&]() -> Status {
        VELK_TRY(put_back(site, kInstalledFileMode));
        return put_back(metadata, kInstalledFileMode);
      },
      .recover = nginx_reloaded(context.systemctl_bin),
      .clean_up = [&] { remove_staging(staged.staging_dir); },
  });
}

foundation::Result<std::string> apply_managed_service_unit_update(const InstallerContext& context,
                                                                  const UpdateManifestComponent& component, std::string_view bytes,
                                                                  const fs::path& unit_dir) {
  const auto staged = VELK_TRY(extract_managed_service_unit_artifact(bytes, context.backup_dir, component.component));
  const auto& artifact = staged.artifact;
  struct Unit {
    std::string_view name;
    std::string_view label;
    const fs::path* source;
  };
  const std::array<Unit, 3> units{{{"velk-ondrel-daemon.service", "velk-ondrel-daemon-unit", &artifact.daemon_unit_path},
                                   {"velk-ondrel-local-api.service", "velk-ondrel-local-api-unit", &artifact.local_api_unit_path},
                                   {"velk-ondrel-ble.service", "velk-ondrel-ble-unit", &artifact.ble_unit_path}}};
  std::array<ReplacedFile, 4> replaced;  // the three units, then the metadata file
  const auto restart = [&](std::string_view unit) { return foundation::restart_and_verify_service(context.systemctl_bin, std::string(unit)); };
  const auto reload_and_restart = [&]() -> Status {
    VELK_TRY(reload_systemd_units(context.systemctl_bin));
    VELK_TRY(restart("velk-ondrel-local-api.service"));
    return restart("velk-ondrel-ble.service");
  };
  return run_install_steps({
      .restored = "managed service units",
      .verify = [&] { return verify_managed_service_unit_artifact_provenance(artifact.metadata, component); },
      .back_up = [&]() -> Status {
        for (std::size_t i = 0; i < units.size(); ++i) {
          replaced[i] = {unit_dir / units[i].name,
                         VELK_TRY(foundation::backup_existing_file(unit_dir / units[i].name, context.backup_dir, units[i].label))};
        }
        replaced[3].target = unit_dir / kManagedUnitsMetadataFile;
        return back_up_if_present(replaced[3], context.backup_dir, "velk-ondrel-managed-units-metadata");
      },
      .install = [&]() -> Status {
        VELK_TRY(make_folders(unit_dir));
        for (std::size_t i = 0; i < units.size(); ++i) VELK_TRY(install_file(*units[i].source, replaced[i].target));
        return install_file(artifact.metadata_path, replaced[3].target);
      },
      .install_rolled_back = true,
      .prove = [&]() -> foundation::Result<std::string> {
        VELK_TRY(reload_and_restart());
        if (!context.schedule_daemon_restart) return fail_message("the delayed daemon restart is not available");
        VELK_TRY(context.schedule_daemon_restart());
        return fmt::format("velk-ondrel-managed-units {}", artifact.metadata.version);
      },
      .restore = [&]() -> Status {
        for (const auto& file : replaced) VELK_TRY(put_back(file));
        return {};
      },
      .recover = InstallSteps::Recovery{"recover active services", reload_and_restart},
      .clean_up = [&] { remove_staging(staged.staging_dir); },
  });
}

}  // namespace velk::daemon::updates
