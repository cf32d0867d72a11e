#pragma once
// Where the update manager's files lie relative to the paths it is configured with.

#include <filesystem>
#include <optional>

namespace velk::daemon::updates {

// The folder of a path: none only for the empty path and "/"; "" for a bare name, which then
// resolves in the working directory.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The folder of the update files beside the status file: its parent, or
// "/var/lib/velk-ondrel/runtime" when the status path has none.
std::filesystem::path update_files_folder(const std::filesystem::path& status_path);

// "update-history.json" in update_files_folder(status_path).
std::filesystem::path update_history_path(const std::filesystem::path& status_path);

// "velk-ondrel-setup-ui-nginx-config.json" beside the installed setup UI nginx site file, or that
// bare name when the site path has no folder.
std::filesystem::path setup_ui_nginx_config_metadata_path(const std::filesystem::path& site_path);

}  // namespace velk::daemon::updates
